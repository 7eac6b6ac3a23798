/*
 * Turns one reading of the host's thread count into two gauge values, or into an empty list and a
 * logged error when the reading fails.
 */
#include "agent/funcs/processpercent.h"

#include "agent/toolkits/sys/process.h"
#include "brantle/log/log.h"

namespace agent::funcs {

std::vector<MetricValue> ProcessPercent() {
  auto p = toolkits::sys::ProcessPercentThread();
  if (!p.ok()) {
    brantle::log::ERROR("[funcs][ProcessPercent] get process percent failed:",
                        p.status().message());
    return {};
  }
  return {GaugeValue("sys.host.process.count.percent", p->UsedPercent),
          GaugeValue("sys.host.process.count", p->Count)};
}

}  // namespace agent::funcs
