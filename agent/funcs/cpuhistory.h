// The CPU sampler: keeps the two newest /proc/stat samples, slot 0 the newest.
//
// Threads: the once-a-second sampler writes; the CPU collector and the HTTP API read. Samples
// are immutable once published, so a reader that took the pair may use it without a lock.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "agent/toolkits/sys/procstat.h"

namespace agent::funcs {

using toolkits::sys::CpuUsage;
using toolkits::sys::ProcStat;

// (newest, previous); either may be empty.
using ProcStatPair = std::pair<std::shared_ptr<const ProcStat>, std::shared_ptr<const ProcStat>>;

// The stall rule: for each CPU of next also in slot 0 of a full history whose Total did not
// move, next repeats slot 0's entry and the outgoing slot 0 takes slot 1's, so the newest
// difference repeats the previous step instead of dividing by 0. Returns the new pair; the
// samples of old are left as they are.
ProcStatPair ShiftIn(const ProcStatPair& old, ProcStat next);

class CpuHistory {
 public:
  // Takes a sample and pushes it; on a read failure the history stays as it was.
  absl::Status UpdateCpuStat(const std::string& path = "");
  // Pushes an already taken sample (the stall rule applies).
  void Push(ProcStat sample);
  // True once the history holds two samples.
  bool CpuPrepared() const;
  // Both slots of one moment.
  ProcStatPair GetProcStats() const;

 private:
  std::mutex writeMu_;  // serialises writers, so the pair they build on is still the current one
  mutable std::shared_mutex psLock;
  ProcStatPair procStatHistory;  // guarded by psLock (written also under writeMu_)
};

// The process-wide history fed by the sampler.
CpuHistory& GlobalCpuHistory();

}  // namespace agent::funcs
