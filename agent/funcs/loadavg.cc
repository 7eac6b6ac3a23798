/*
 * Reads the three load averages once and reports them both as gauges and as values.
 */
#include "agent/funcs/loadavg.h"

#include "agent/funcs/prometheus.h"
#include "agent/toolkits/sys/loadavg.h"
#include "brantle/log/log.h"

namespace agent::funcs {

std::vector<MetricValue> LoadAvgMetrics() {
  auto l = toolkits::sys::LoadAvg();
  if (!l.ok()) {
    brantle::log::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", l.status().message());
    return {};
  }
  // Reached only after a good read, so a failed one leaves the gauges at their last figures.
  HostGauges& g = Gauges();
  g.loadavg1min->Set(l->Avg1min);
  g.loadavg5min->Set(l->Avg5min);
  g.loadavg15min->Set(l->Avg15min);
  return {GaugeValue("sys.host.loadavg1min", l->Avg1min),
          GaugeValue("sys.host.loadavg5min", l->Avg5min),
          GaugeValue("sys.host.loadavg15min", l->Avg15min)};
}

}  // namespace agent::funcs
