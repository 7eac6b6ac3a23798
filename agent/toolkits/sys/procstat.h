// The kernel statistics file /proc/stat: its reader and its pure parser.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::toolkits::sys {

struct CpuUsage {
  uint64_t User = 0, Nice = 0, System = 0, Idle = 0, Iowait = 0, Irq = 0, SoftIrq = 0, Steal = 0,
           Guest = 0, Total = 0;
};

struct ProcStat {
  std::map<std::string, CpuUsage> Cpus;  // "cpu" for the aggregate line, cpu0, cpu1, ...
  uint64_t Ctxt = 0, Processes = 0, ProcsRunning = 0, ProcsBlocked = 0;
};

// The numbers after the first word, by position; a word that does not parse is logged at WARN
// and skipped without shifting the later positions. Every parsed word adds to Total.
CpuUsage parseCpuFields(const std::vector<std::string_view>& words);
// One line into sample; lines of fewer than two words and unknown lines are ignored.
void parseLine(std::string_view line, ProcStat& sample);
absl::StatusOr<ProcStat> ParseProcStat(std::string_view text);
// /proc/stat under the host root (or path when given); a read failure is logged at ERROR.
absl::StatusOr<ProcStat> CurrentProcStat(const std::string& path = "");

// The "btime" line of a /proc/stat text: the boot time in Unix seconds.
absl::StatusOr<int64_t> ParseBootTime(std::string_view text);
// ParseBootTime of /proc/stat under the host root; failures are returned, not logged.
absl::StatusOr<int64_t> BootTime();

}  // namespace agent::toolkits::sys
