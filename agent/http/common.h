// The agent process's own figures for the statistics answer: resident memory, CPU use over its
// life, live threads and start time. Pure parsers over the text of the process's stat files
// (tested on inline strings), and readers that open them under the host root.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::http {

// The fields of /proc/<pid>/stat the figures need, times in clock ticks.
struct ProcSelfStat {
  int64_t utime = 0, stime = 0, blkioTicks = 0;  // user, system, waiting for block I/O
  int64_t numThreads = 0;
  int64_t startTicks = 0;  // after boot
};

// Parses a /proc/<pid>/stat line; the command name may hold spaces and parentheses.
absl::StatusOr<ProcSelfStat> ParseProcSelfStat(std::string_view text);
// The "btime" line of /proc/stat: boot time in Unix seconds.
absl::StatusOr<int64_t> ParseBootTime(std::string_view text);
// Resident pages from /proc/<pid>/statm.
absl::StatusOr<int64_t> ParseResidentPages(std::string_view text);

// 100 x CPU seconds / seconds alive, rounded to two decimals; 0 when no time has passed.
double CpuPercent(const ProcSelfStat& st, int64_t ticksPerSecond, double nowUnix, int64_t bootTime);
// Unix seconds of the process start (from milliseconds, truncated).
int64_t CreateTime(const ProcSelfStat& st, int64_t ticksPerSecond, int64_t bootTime);
// RFC 3339 in the local zone with its offset ("Z" for a zero offset), whole seconds.
std::string Rfc3339Local(std::time_t t);

// RFC 3339 in the local zone with the fraction of the second (trailing zeros and a bare point
// left out), as sample times are served.
std::string Rfc3339NanoLocal(std::chrono::system_clock::time_point t);

// Readers of the agent's own entry.
absl::StatusOr<int32_t> GetMemUsage();  // MiB (bytes >> 20)
absl::StatusOr<double> GetCPUPercent();
absl::StatusOr<int64_t> GetThreadCount();
absl::StatusOr<int64_t> GetCreateTime();  // Unix seconds

}  // namespace agent::http
