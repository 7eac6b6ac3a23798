// The TCP connection-state collector.
#pragma once

#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

std::vector<MetricValue> SocketStatSummaryMetrics();

}  // namespace agent::funcs
