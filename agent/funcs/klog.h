// The kernel-log collector: per keyword, one value 1 per hit since the last report, or one 0.
#pragma once

#include <vector>

#include "agent/config/klog.h"
#include "agent/funcs/common.h"
#include "agent/toolkits/sys/klog.h"

namespace agent::funcs {

// Empties the alarm's hits; hits of patterns no longer in the list are dropped.
std::vector<MetricValue> KernelLog(toolkits::sys::kernelLogAlarm& alarm,
                                   const config::KlogConfCache& conf);
std::vector<MetricValue> KernelLog();

}  // namespace agent::funcs
