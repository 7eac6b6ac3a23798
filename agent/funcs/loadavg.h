// The load-average collector.
#pragma once

#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

std::vector<MetricValue> LoadAvgMetrics();

}  // namespace agent::funcs
