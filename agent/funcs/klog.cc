/*
 * Turns the kernel-log hits gathered by the alarm into values, one group per configured keyword.
 * The conversion runs as a callback inside Drain, which hands it the hits.
 */
#include "agent/funcs/klog.h"

namespace agent::funcs {

std::vector<MetricValue> KernelLog(toolkits::sys::kernelLogAlarm& alarm,
                                   const config::KlogConfCache& conf) {
  return alarm.Drain([&](const std::vector<std::string>& hits) {
    std::vector<MetricValue> out;
    for (const auto& item : *conf.Items()) {
      const std::string tag = "type=" + item.ShortName;
      size_t n = 0;
      for (const auto& h : hits) {
        // Whole names are compared, not parts. Three equal hits give three values of 1, and a
        // keyword without hits gives one 0.
        if (h == item.Name) {
          out.push_back(GaugeValue("sys.host.kernel.log", 1, {tag}));
          ++n;
        }
      }
      if (n == 0) out.push_back(GaugeValue("sys.host.kernel.log", 0, {tag}));
    }
    return out;
  });
}

std::vector<MetricValue> KernelLog() {
  return KernelLog(toolkits::sys::KernelLogCollector(), config::KlogConfPointer());
}

}  // namespace agent::funcs
