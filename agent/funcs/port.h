// The watched-port collector.
#pragma once

#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

// "sys.host.port.alive" per watched port: 1 when `ss` shows a socket on it.
std::vector<MetricValue> PortMetrics();

}  // namespace agent::funcs
