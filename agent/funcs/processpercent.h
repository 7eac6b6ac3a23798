// The task-count collector.
#pragma once

#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

// The number of threads on the host and their share of pid_max.
std::vector<MetricValue> ProcessPercent();

}  // namespace agent::funcs
