// The statistics answer: every module's counters and tables, read at the moment of the request,
// plus the agent process's own figures.
#pragma once

#include <string>

namespace agent::http {

// Builds the answer; builders run one at a time (statsLocker), each request gets its own text.
std::string setStatsuntime();

}  // namespace agent::http
