// The process table as `ps aux` prints it, read from /proc: the watched-process collector and
// its CPU sampler take the lines that contain a watched name and read words 2 (PID), 4 (%MEM)
// and 6 (RSS) from them, so the table keeps ps's columns, header and figures:
//   USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND
// %CPU = CPU time / time since the process started (ps's definition, not top's), %MEM = VmRSS /
// MemTotal, both truncated to a tenth; VSZ and RSS in KiB; COMMAND as CommandLine gives it.
// Column widths follow ps's defaults; a wider value pushes the rest of its line right, where ps
// would borrow space from the next column (the words stay the same).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "absl/status/statusor.h"
#include "agent/toolkits/sys/process.h"

namespace agent::toolkits::sys {

// What ps needs besides the process's own files.
struct TableClock {
  time_t now = 0;     // wall clock, seconds
  double uptime = 0;  // seconds since boot
  long hz = 100;      // clock ticks per second
  uint64_t memTotalKb = 0;
  int pidWidth = 5;  // digits of pid_max
};

// One line (without its line feed) for a process.
std::string ProcessTableLine(pid_t pid, const PidStat& stat, const PidStatus& status,
                             const std::string& user, const std::string& command,
                             const TableClock& clock);
std::string ProcessTableHeader(int pidWidth);

// The user name as ps shows it: at most 8 columns, a longer name cut to 7 and marked "+"; the
// number when the name is unknown.
std::string TableUser(uint32_t uid);

// The whole table under the host root (user names from this system's user database, as ps
// takes them). The scan reads every process's command line and is bounded by limit
// (deadline.h); DeadlineExceeded when it overran, the listing's error when /proc cannot be
// listed, either logged at ERROR. A process that exits during the scan is left out.
absl::StatusOr<std::string> ProcessTable(std::chrono::milliseconds limit);

}  // namespace agent::toolkits::sys
