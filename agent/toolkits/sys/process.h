// Task counts and per-process figures read from /proc under the host root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::toolkits::sys {

struct Process {
  double Count = 0;        // threads of all processes
  double UsedPercent = 0;  // Count * 100 / pid_max
};

// A signed decimal integer that fits 32 bits, as a process id; errors read
// `strconv.Atoi: parsing "w": invalid syntax` (or `value out of range`).
absl::StatusOr<int32_t> Atoi(std::string_view w);

// Counts every thread of every process against the kernel's pid_max. A process that exits
// between the listing of /proc and the listing of its task directory fails the whole call.
absl::StatusOr<Process> ProcessPercentThread();

// utime + stime (fields 14 and 15) of a /proc/<pid>/stat text, in clock ticks. The command name
// may hold spaces and parentheses, so the fields are counted after its last ')'.
absl::StatusOr<uint64_t> ParsePidStatCpuTicks(std::string_view text);
// The CPU time the process has consumed so far, in seconds.
absl::StatusOr<double> PidCpuSeconds(pid_t pid);

// VmRSS of a /proc/<pid>/status text, in bytes.
absl::StatusOr<uint64_t> ParseStatusRss(std::string_view text);
// The process's resident set size in bytes.
absl::StatusOr<uint64_t> PidRss(pid_t pid);

}  // namespace agent::toolkits::sys
