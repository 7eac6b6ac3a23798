// The memory and swap collector.
#pragma once

#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

// Amounts in KiB as the kernel gives them; percentages rounded to a tenth, gauges included.
std::vector<MetricValue> MemMetrics();

}  // namespace agent::funcs
