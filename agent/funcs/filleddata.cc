#include "agent/funcs/filleddata.h"

#include <cctype>

#include "agent/config/config.h"
#include "agent/toolkits/sys/parse.h"
#include "brantle/log/log.h"
#include "common/file/file.h"

namespace agent::funcs {

std::vector<MetricValue> FilledDataMetrics() {
  const std::string dir = config::Config()->resend.datadir;
  double volume = 0;
  if (!common::file::IsExist(dir)) return {GaugeValue("sys.host.filled.data.volume", volume)};
  // The directory comes from the configuration: quoted, a space or a quote in it cannot
  // change the command.
  auto r = getCmdOutBytes("du -b " + ShellQuote(dir) + " | awk '{print int($1/1024/1024)}'");
  std::string_view text = r.ok() ? std::string_view(*r) : std::string_view();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  auto v = toolkits::sys::ParseFloat(text);
  if (v.ok()) {
    volume = *v;
  } else {
    brantle::log::ERROR("[funcs][ProcessMetrics] strconv.ParseFloat failed:", v.status().message());
  }
  return {GaugeValue("sys.host.filled.data.volume", volume)};
}

}  // namespace agent::funcs
