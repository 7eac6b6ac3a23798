// TCP connection counts by state, from `ss` piped into `awk`.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::toolkits::sys {

inline constexpr const char* kSocketStatCmd =
    "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";

// "STATE count" lines into the counts of ESTAB, TIME-WAIT and CLOSE-WAIT (each 0 when absent).
std::map<std::string, double> ParseSocketStat(std::string_view text);
// Runs the command (limit 3 s). After a timeout whose kill succeeded, what it printed so far
// is parsed.
absl::StatusOr<std::map<std::string, double>> SocketStatSummary();

}  // namespace agent::toolkits::sys
