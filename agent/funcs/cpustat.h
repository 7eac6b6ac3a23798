// CPU time shares: a once-a-second sampler keeps the two newest /proc/stat samples, and the
// collector turns the difference into percentages per CPU line.
//
// Threads: the sampler writes the history under psLock's write lock; the collector and the
// HTTP API read it under its read lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/funcs/common.h"

namespace agent::funcs {

struct CpuUsage {
  uint64_t User = 0, Nice = 0, System = 0, Idle = 0, Iowait = 0, Irq = 0, SoftIrq = 0,
           Steal = 0, Guest = 0, Total = 0;
};

struct ProcStat {
  std::map<std::string, CpuUsage> Cpus;
  uint64_t Ctxt = 0, Processes = 0, ProcsRunning = 0, ProcsBlocked = 0;
};

CpuUsage parseCpuFields(const std::vector<std::string_view>& words);
void parseLine(std::string_view line, ProcStat& sample);
absl::StatusOr<ProcStat> ParseProcStat(std::string_view text);
// /proc/stat under the host root (or path when given).
absl::StatusOr<ProcStat> CurrentProcStat(const std::string& path = "");

// The two newest samples, slot 0 the newest.
class CpuHistory {
 public:
  absl::Status UpdateCpuStat(const std::string& path = "");
  // Pushes an already taken sample (the stall rule applies).
  void Push(ProcStat sample);
  bool CpuPrepared();
  std::pair<std::shared_ptr<const ProcStat>, std::shared_ptr<const ProcStat>> GetProcStats();

  double cpuUsage(const std::string& cpu);
  double cpuIdleUsage(const std::string& cpu);
  double cpuIowait(const std::string& cpu);
  double cpuIrq(const std::string& cpu);
  double cpuSoftIrq(const std::string& cpu);
  double cpuUser(const std::string& cpu);
  double cpuNice(const std::string& cpu);
  double cpuSystem(const std::string& cpu);
  double cpuSteal(const std::string& cpu);
  double cpuGuest(const std::string& cpu);

  std::vector<MetricValue> CpuMetrics();

 private:
  // d(field) / T * 100 under the read lock.
  double share(const std::string& cpu, uint64_t CpuUsage::*field);

  std::shared_mutex psLock;
  std::shared_ptr<ProcStat> procStatHistory[2];  // guarded by psLock
};

// The process-wide history fed by the sampler.
CpuHistory& GlobalCpuHistory();
std::vector<MetricValue> CpuMetrics();

}  // namespace agent::funcs
