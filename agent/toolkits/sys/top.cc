#include "agent/toolkits/sys/top.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "agent/toolkits/sys/meminfo.h"
#include "agent/toolkits/sys/process.h"
#include "agent/toolkits/sys/pstable.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::toolkits::sys {
namespace {

// top prints a percent to the tenth in five columns, and without the tenth when that does not
// fit (1000 and up); the collector read back what was printed.
double printed(float percent) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(percent));
  if (n > 5) std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(percent));
  return std::strtod(buf, nullptr);
}

// The word the collector read from top's COMMAND column: top prints the name of
// /proc/<pid>/stat with control characters as '?', and the first blank ends the word. Where top
// cut a long name short ("+"), the collector looked the name up in the status file, which gives
// the same word unless the name holds a backslash or a line feed (written there as "\\" and
// "\n"); read whole here, no name is cut short, and the shown form stands for all.
std::string shownWord(const std::string& comm) {
  const std::string shown = ControlsAsQuestionMarks(comm);
  auto w = common::file::Fields(shown);
  return w.empty() ? std::string() : std::string(w[0]);
}

}  // namespace

std::vector<TopPick> BusiestFive(const TopScan& before, const TopScan& after, int64_t hz,
                                 int cpus) {
  std::unordered_map<pid_t, uint64_t> was;
  was.reserve(before.tasks.size());
  for (const auto& t : before.tasks) was.emplace(t.pid, t.ticks);
  struct Row {
    const TopTask* task;
    uint64_t delta;
  };
  std::vector<Row> rows;
  rows.reserve(after.tasks.size());
  for (const auto& t : after.tasks) {
    auto it = was.find(t.pid);
    // Born between the scans: all its ticks, as top counts them. A counter never runs back, but
    // a reused id can: its new process counts from nothing.
    uint64_t delta = it == was.end() || it->second > t.ticks ? t.ticks : t.ticks - it->second;
    rows.push_back({&t, delta});
  }
  // Most ticks first; equal ones keep /proc order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.delta > b.delta; });

  // top's scale and cap, in its single precision.
  float et = static_cast<float>(after.uptime - before.uptime);
  if (!(et >= 0.01f)) et = 0.005f;  // also a host root's uptime that is not a number
  const float scale = 100.0f / (static_cast<float>(hz > 0 ? hz : 100) * et);
  const float cap = cpus > 1 ? 100.0f * static_cast<float>(cpus) : 99.9f;

  std::vector<TopPick> out;
  for (size_t i = 0; i < rows.size() && i < kTopRows && out.size() < 5; ++i) {
    std::string name = shownWord(rows[i].task->comm);
    if (name.empty() || name == "top") continue;
    float u = static_cast<float>(rows[i].delta) * scale;
    if (u > cap) u = cap;
    out.push_back({rows[i].task->pid, std::move(name), printed(u)});
  }
  return out;
}

absl::StatusOr<TopScan> ScanTasks() {
  // Where top would have failed (no /proc), the read failure is logged as its failure was.
  auto failed = [](const char* path, const absl::Status& s) {
    brantle::log::ERRORF("[sys][Top] read %s failed: %s", common::file::HostPath(path).c_str(),
                         std::string(s.message()).c_str());
    return s;
  };
  TopScan scan;
  auto up = Uptime();
  if (!up.ok()) return failed("/proc/uptime", up.status());
  scan.uptime = *up;
  auto pids = ListPids();
  if (!pids.ok()) return failed("/proc", pids.status());
  // The kernel lists /proc by ascending id; a fixture tree may not.
  std::sort(pids->begin(), pids->end());
  scan.tasks.reserve(pids->size());
  for (pid_t pid : *pids) {
    auto st = ReadPidStat(pid);
    if (!st.ok()) continue;  // gone since the listing
    scan.tasks.push_back({pid, st->utime + st->stime, std::move(st->comm)});
  }
  return scan;
}

absl::StatusOr<std::vector<TopUsage>> Top(common::time::Clock& clock) {
  auto before = ScanTasks();
  if (!before.ok()) return before.status();
  clock.Sleep(kTopPause);
  auto after = ScanTasks();
  if (!after.ok()) return after.status();
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  auto picks = BusiestFive(*before, *after, ClockTicksPerSecond(), cpus > 0 ? int(cpus) : 1);

  uint64_t memTotal = 0;
  if (auto mem = MemInfo(); mem.ok()) memTotal = mem->MemTotal;
  std::vector<TopUsage> out;
  std::map<uint32_t, std::string> users;
  for (auto& p : picks) {
    TopUsage u;
    u.Pid = static_cast<uint32_t>(p.pid);
    u.Process = std::move(p.name);
    u.Cpu = p.cpu;
    const std::string id = std::to_string(p.pid);
    auto statusText = common::file::ToString(common::file::HostPath("/proc/" + id + "/status"));
    if (!statusText.ok()) continue;  // gone since the scan: it still took its place in the five
    PidStatus status = ParsePidStatus(*statusText);
    auto user = users.find(status.euid);
    if (user == users.end()) user = users.emplace(status.euid, TableUser(status.euid)).first;
    u.User = user->second;
    if (memTotal > 0) {
      u.Mem = printed(static_cast<float>(status.vmRssKb) * 100.0f / static_cast<float>(memTotal));
    }
    u.File = static_cast<double>(PidFdCount(id));
    out.push_back(std::move(u));
  }
  return out;
}

absl::StatusOr<std::vector<TopUsage>> Top() { return Top(common::time::SystemClock()); }

}  // namespace agent::toolkits::sys
