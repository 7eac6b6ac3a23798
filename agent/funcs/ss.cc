/*
 * Turns one socket summary into three gauges, the counts of established, time-wait and close-wait
 * TCP connections; a failed summary is logged and gives an empty list, so none is reported.
 */
#include "agent/funcs/ss.h"

#include "agent/toolkits/sys/ss.h"
#include "brantle/log/log.h"

namespace agent::funcs {

std::vector<MetricValue> SocketStatSummaryMetrics() {
  auto s = toolkits::sys::SocketStatSummary();
  if (!s.ok()) {
    brantle::log::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:",
                        s.status().message());
    return {};
  }
  return {GaugeValue("sys.host.tcp.establish.count", (*s)["ESTAB"]),
          GaugeValue("sys.host.tcp.timewait.count", (*s)["TIME-WAIT"]),
          GaugeValue("sys.host.tcp.closewait.count", (*s)["CLOSE-WAIT"])};
}

}  // namespace agent::funcs
