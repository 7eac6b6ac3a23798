// The top-processes collector.
#pragma once

#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

// CPU, memory and open files of up to five of the busiest processes.
std::vector<MetricValue> Top();

}  // namespace agent::funcs
