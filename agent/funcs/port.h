// The watched-port collector.
#pragma once

#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

// "sys.host.port.alive" per watched port: 1 when a TCP socket (any state) or a UDP socket, IPv4
// or IPv6, has it as its local port.
std::vector<MetricValue> PortMetrics();

}  // namespace agent::funcs
