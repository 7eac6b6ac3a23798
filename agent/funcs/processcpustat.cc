#include "agent/funcs/processcpustat.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <shared_mutex>

#include "agent/config/config.h"
#include "agent/funcs/common.h"
#include "agent/funcs/process.h"
#include "agent/funcs/selfmonitor.h"
#include "agent/funcs/watchlist.h"
#include "agent/toolkits/sys/parse.h"
#include "agent/toolkits/sys/process.h"
#include "agent/toolkits/sys/pstable.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"
#include "common/time/saturate.h"

namespace agent::funcs {
namespace {

namespace blog = brantle::log;

struct CpuMap {
  std::shared_mutex GProcessCPUMapLocker;
  std::map<int32_t, double> GProcessCPUMap;  // guarded by GProcessCPUMapLocker
};

CpuMap& cpuMap() {
  static CpuMap* m = new CpuMap;  // read by detached loops until the process exits
  return *m;
}

// Drops the figures of processes that have ended. Ids come from watched names and the updater
// lookup; on a host that runs many short-lived processes under a watched name the map kept one
// entry per id ever sampled, up to pid_max of them. The agent's own entry stays: under a host
// root in another pid namespace its id names no directory there. The existence checks run
// outside the lock; an id reused meanwhile is measured again at its next pass.
void forgetGone() {
  CpuMap& m = cpuMap();
  std::vector<int32_t> pids;
  {
    std::shared_lock<std::shared_mutex> lock(m.GProcessCPUMapLocker);
    pids.reserve(m.GProcessCPUMap.size());
    for (const auto& e : m.GProcessCPUMap) pids.push_back(e.first);
  }
  const int32_t self = static_cast<int32_t>(::getpid());
  std::vector<int32_t> gone;
  for (int32_t pid : pids) {
    if (pid == self) continue;
    const std::string dir = common::file::HostPath("/proc/" + std::to_string(pid));
    if (::access(dir.c_str(), F_OK) != 0 && errno == ENOENT) gone.push_back(pid);
  }
  if (gone.empty()) return;
  std::unique_lock<std::shared_mutex> lock(m.GProcessCPUMapLocker);
  for (int32_t pid : gone) m.GProcessCPUMap.erase(pid);
}

}  // namespace

void addProcessStat(int32_t pid, double value) {
  CpuMap& m = cpuMap();
  std::unique_lock<std::shared_mutex> lock(m.GProcessCPUMapLocker);
  m.GProcessCPUMap[pid] = value;
}

absl::StatusOr<double> getProcessStat(int32_t pid) {
  CpuMap& m = cpuMap();
  std::shared_lock<std::shared_mutex> lock(m.GProcessCPUMapLocker);
  auto it = m.GProcessCPUMap.find(pid);
  if (it == m.GProcessCPUMap.end()) {
    blog::ERROR("[funcs][getProcessStat] Pid is not existed.\n");
    return absl::NotFoundError("[getProcessStat] GProcessCPUMap no this pid");
  }
  return it->second;
}

double GetPIDCPUPercent(int32_t pid, common::time::Clock& clock) {
  auto before = toolkits::sys::PidCpuSeconds(pid);
  if (!before.ok()) {
    blog::ERRORF("[funcs][GetPIDCPUPercent] Get process error: %s \n",
                 std::string(before.status().message()).c_str());
    return 0;
  }
  const auto start = clock.Monotonic();
  clock.Sleep(std::chrono::seconds(1));
  auto after = toolkits::sys::PidCpuSeconds(pid);
  const double wall = std::chrono::duration<double>(clock.Monotonic() - start).count();
  if (!after.ok() || wall <= 0) {
    blog::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %s \n",
                 after.ok() ? "no time passed" : std::string(after.status().message()).c_str());
    return 0;
  }
  return (*after - *before) / wall * 100;
}

void UpdateProcessStat(common::time::Clock& clock) {
  const int32_t self = static_cast<int32_t>(::getpid());
  double own = GetPIDCPUPercent(self, clock);
  addProcessStat(self, own < 0 ? 0 : own);
  if (auto updater = SamplerUpdaterPid(clock); updater.ok()) {
    if (auto pid = toolkits::sys::Atoi(*updater); pid.ok()) {
      addProcessStat(*pid, GetPIDCPUPercent(*pid, clock));
    }
  }
  forgetGone();
}

void UpdateCommonProcessStat(common::time::Clock& clock) {
  // Also when the list has emptied: the figures of the processes it named are dropped once
  // those processes end.
  forgetGone();
  auto watched = Watched();
  // With no name to look for, the table would only be read and dropped.
  if (watched->Processes.empty()) return;
  auto table = toolkits::sys::ProcessTable(std::chrono::seconds(3));
  if (!table.ok()) return;
  for (const std::string& name : watched->Processes) {
    std::vector<std::string> lines;
    absl::Status read = processLines(*table, name, &lines);
    if (!read.ok()) {
      blog::ERROR("[funcs][UpdateCommonProcessStat] read line failed:", read.message());
    }
    for (const std::string& line : lines) {
      auto w = common::file::Fields(line);
      if (w.size() < 4) continue;
      auto pid = toolkits::sys::Atoi(w[1]);
      if (!pid.ok()) {
        blog::ERROR("[funcs][ProcessMetrics] strconv.Atoi failed:", pid.status().message());
        break;
      }
      addProcessStat(*pid, GetPIDCPUPercent(*pid, clock));
    }
  }
}

void ProcessStatLoop(common::time::Clock& clock, int64_t cycles) {
  for (int64_t i = 0; cycles < 0 || i < cycles; ++i) {
    UpdateProcessStat(clock);
    int64_t sec = config::Config()->interval.agent;
    if (sec < 1) {
      sec = 10;
      config::UpdateConfig([](config::GlobalConfig& c) {
        c.interval.agent = 10;
        c.interval.present = true;
      });
    }
    clock.Sleep(common::time::SaturatingSeconds(sec));
  }
}

void CommonProcessStatLoop(common::time::Clock& clock, int64_t cycles) {
  for (int64_t i = 0; cycles < 0 || i < cycles; ++i) {
    UpdateCommonProcessStat(clock);
    int64_t sec = config::Config()->transfer.interval;
    if (sec < 1) {
      sec = 60;
      config::UpdateConfig([](config::GlobalConfig& c) {
        c.transfer.interval = 60;
        c.transfer.present = true;
      });
    }
    clock.Sleep(common::time::SaturatingSeconds(std::max<int64_t>(sec / 2, 1)));
  }
}

}  // namespace agent::funcs
