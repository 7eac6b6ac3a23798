// The per-process CPU map and its two samplers: one for the agent and its companion updater
// (every interval.agent seconds), one for the watched processes (every transfer.interval / 2).
//
// Threads: the map is written by the two sampler loops and read by the collectors; every
// access holds its reader/writer lock, never while a process is being measured (each
// measurement sleeps one second).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "absl/status/statusor.h"
#include "common/time/clock.h"

namespace agent::funcs {

// Entries are added or overwritten; each sampler pass drops those of processes that have ended
// (/proc/<pid> under the host root is gone), the agent's own excepted.
void addProcessStat(int32_t pid, double value);
// "[getProcessStat] GProcessCPUMap no this pid" when the pid has no entry yet.
absl::StatusOr<double> getProcessStat(int32_t pid);

// The CPU the process used over one second, as a percentage of one CPU (above 100 for a
// process busy on several CPUs); 0 when the process cannot be read. Blocks for that second.
double GetPIDCPUPercent(int32_t pid, common::time::Clock& clock = common::time::SystemClock());

// Stores the agent's own figure, then the updater's when exactly one updater runs (as
// SamplerUpdaterPid finds it).
void UpdateProcessStat(common::time::Clock& clock = common::time::SystemClock());
// Takes the process table once and stores the figure of every process a watched name matches.
void UpdateCommonProcessStat(common::time::Clock& clock = common::time::SystemClock());

// The sampler loops: run the sampler, write the period's default back into the configuration
// when it is below 1, sleep the period (read anew each cycle, so a reload changes it). cycles
// -1 runs forever. The common-process pause is at least 1 s: with transfer.interval 1 it would
// be 0 and `ps aux` would run back to back.
void ProcessStatLoop(common::time::Clock& clock = common::time::SystemClock(), int64_t cycles = -1);
void CommonProcessStatLoop(common::time::Clock& clock = common::time::SystemClock(),
                           int64_t cycles = -1);

}  // namespace agent::funcs
