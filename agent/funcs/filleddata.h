// How much undelivered data waits in the spool directory.
#pragma once

#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

// "sys.host.filled.data.volume": the apparent size of resend.datadir and everything below it,
// directories included, in whole MiB rounded down; 0 when it is absent. The directory is the
// agent's own, so it is read as configured, not under the host root.
std::vector<MetricValue> FilledDataMetrics();

}  // namespace agent::funcs
