// The collector of system-wide file handles against their limit.
#pragma once

#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

// Used, used / max (a fraction), max, where max is the smaller of the kernel's limit and the
// hard nofile limit; the fraction is left out, with a WARN, when max is 0. Any read or parse
// failure is logged at ERROR and gives nothing.
std::vector<MetricValue> OpenFileNum();

}  // namespace agent::funcs
