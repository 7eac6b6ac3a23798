#include "agent/funcs/port.h"

#include <cctype>
#include <chrono>

#include "agent/funcs/watchlist.h"
#include "agent/plugins/cmd.h"
#include "agent/toolkits/sys/parse.h"
#include "brantle/log/log.h"

namespace agent::funcs {

std::vector<MetricValue> PortMetrics() {
  namespace blog = brantle::log;
  std::vector<MetricValue> out;
  auto watched = Watched();
  for (uint32_t port : watched->Ports) {
    const std::string cmd =
        "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(port) + "$/'|wc -l";
    auto r = plugins::RunShell(cmd, std::chrono::seconds(5));
    if (r.isTimeout) blog::ERRORF("[sys][PortMetrics] exec cmd:%s timeout, killed", cmd.c_str());
    if (!r.err.ok()) {
      blog::ERRORF("[sys][PortMetrics] exec cmd:%s failed, error:%s", cmd.c_str(),
                   std::string(r.err.message()).c_str());
      return out;
    }
    std::string_view text = r.out;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    auto count = toolkits::sys::ParseFloat(text);
    const double alive = count.ok() && *count != 0 ? 1 : 0;
    out.push_back(GaugeValue("sys.host.port.alive", alive, {"port=" + std::to_string(port)}));
  }
  return out;
}

}  // namespace agent::funcs
