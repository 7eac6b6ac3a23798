// The five busiest processes, from `top` in batch mode.
//
// top stays a command: its first frame measures %CPU over its own short pause between two scans
// of every process and orders equal figures its own way, so a direct read could not promise the
// same five processes. It runs without `sh -c` and `head`, its first 20 lines kept as head keeps
// them. Their descriptor counts and full names are read from /proc directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::toolkits::sys {

// What the log lines name: top's output as `|head -20` leaves it.
inline constexpr const char* kTopCmd = "top -bn1|head -20";

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // command name
  std::string User;
  double Cpu = 0;   // percent
  double Mem = 0;   // percent
  double File = 0;  // lines of `ls -f` of the descriptor directory, "." and ".." included
};

// The words of the process lines that count toward the five: after the "PID USER" header,
// lines of at least 12 words whose command (12th word) is not top itself, at most five.
std::vector<std::vector<std::string>> ParseTopLines(std::string_view text);

// name, or for a name that top shortened with a trailing "+", the full name from the
// process's status file when that lookup gives one.
std::string postProcessName(uint32_t pid, const std::string& name);

// In top's order (by CPU use). A process whose descriptor count or numbers do not parse is
// dropped but still counts toward the five.
absl::StatusOr<std::vector<TopUsage>> Top();

}  // namespace agent::toolkits::sys
