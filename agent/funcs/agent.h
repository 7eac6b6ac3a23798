// The agent's own health: alive, CPU and memory of the agent and of its companion updater.
#pragma once

#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

// Three values, or five when exactly one updater runs. The CPU figures are the samplers'
// one-second measurements, up to interval.agent seconds old.
std::vector<MetricValue> AgentMetrics();

}  // namespace agent::funcs
