// How much undelivered data waits in the spool directory.
#pragma once

#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

// "sys.host.filled.data.volume": the size of resend.datadir in whole MiB; 0 when it is absent
// (no command runs then) or its size cannot be had.
std::vector<MetricValue> FilledDataMetrics();

}  // namespace agent::funcs
