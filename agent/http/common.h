// The agent process's own figures for the statistics answer: resident memory, CPU use over its
// life, live threads and start time. The files are read and parsed in agent/toolkits/sys; here
// the figures are worked out from what those readers give.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "agent/toolkits/sys/process.h"

namespace agent::http {

// 100 x CPU seconds / seconds alive, rounded to two decimals; 0 when no time has passed.
// The CPU time counts user, system and block I/O waiting (0 when the last is absent).
double CpuPercent(const toolkits::sys::PidStat& st, int64_t ticksPerSecond, double nowUnix,
                  int64_t bootTime);
// Unix seconds of the process start (from milliseconds, truncated).
int64_t CreateTime(const toolkits::sys::PidStat& st, int64_t ticksPerSecond, int64_t bootTime);
// RFC 3339 in the local zone with its offset ("Z" for a zero offset), whole seconds.
std::string Rfc3339Local(std::time_t t);

// RFC 3339 in the local zone with the fraction of the second (trailing zeros and a bare point
// left out), as sample times are served.
std::string Rfc3339NanoLocal(std::chrono::system_clock::time_point t);

// Readers of the agent's own entry (/proc/self under the host root). The three that read its
// stat line take one that ends before the block I/O field (42) as damaged.
absl::StatusOr<int32_t> GetMemUsage();  // MiB (bytes >> 20)
absl::StatusOr<double> GetCPUPercent();
absl::StatusOr<int64_t> GetThreadCount();
absl::StatusOr<int64_t> GetCreateTime();  // Unix seconds

}  // namespace agent::http
