/*
 * Turns each entry of the toolkit's process list into three gauges for CPU, memory and open files;
 * a failed lookup is logged and gives an empty list.
 */
#include "agent/funcs/top.h"

#include "agent/toolkits/sys/top.h"
#include "brantle/log/log.h"

namespace agent::funcs {

std::vector<MetricValue> Top() {
  auto top = toolkits::sys::Top();
  if (!top.ok()) {
    brantle::log::ERROR("[funcs][Top] get top5 info failed:", top.status().message());
    return {};
  }
  std::vector<MetricValue> out;
  for (const auto& u : *top) {
    // One comma-joined string shared by the three gauges, such as pid=7,process=sh,user=root.
    const std::string tag =
        "pid=" + std::to_string(u.Pid) + ",process=" + u.Process + ",user=" + u.User;
    out.push_back(GaugeValue("sys.host.topprocess.cpu.usage", u.Cpu, {tag}));
    out.push_back(GaugeValue("sys.host.topprocess.memory.usage", u.Mem, {tag}));
    out.push_back(GaugeValue("sys.host.topprocess.open.file", u.File, {tag}));
  }
  return out;
}

}  // namespace agent::funcs
