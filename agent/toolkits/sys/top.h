// The five busiest processes, read from /proc as `top -bn1|head -20` ranked them.
//
// top's first frame scans every process, sleeps 150 ms, scans again, and gives each process the
// clock ticks it used between the two scans (a process born in between: all its ticks) over the
// uptime that passed, as a percent of one CPU, at most 100 per CPU. It lists them by those ticks,
// most first, equal figures in /proc order (ascending ids), and twenty lines leave room for
// thirteen processes, top itself among them: the collector took the first five that are not
// named "top". The same two scans, read here, rank the same processes by the same figure; only
// what the host did differs between one reading and another.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "common/time/clock.h"

namespace agent::toolkits::sys {

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // command name
  std::string User;
  double Cpu = 0;   // percent
  double Mem = 0;   // percent
  double File = 0;  // lines of `ls -f` of the descriptor directory, "." and ".." included
};

// One reading of every process: its CPU ticks and command name, in /proc order.
struct TopTask {
  pid_t pid = 0;
  uint64_t ticks = 0;  // utime + stime
  std::string comm;
};
struct TopScan {
  double uptime = 0;  // seconds, as /proc/uptime gives them (hundredths)
  std::vector<TopTask> tasks;
};

// top's pause between its two scans.
inline constexpr std::chrono::milliseconds kTopPause{150};
// The lines top's twenty leave for processes.
inline constexpr size_t kTopRows = 13;

struct TopPick {
  pid_t pid = 0;
  std::string name;  // the command name's first word as top shows it (control characters '?')
  double cpu = 0;    // percent, to the tenth as top prints it
};
// The five busiest of after, ranked against before as top ranks them. hz: clock ticks per
// second; cpus: the CPUs online (the cap on a process's percent is 100 per CPU).
std::vector<TopPick> BusiestFive(const TopScan& before, const TopScan& after, int64_t hz, int cpus);

// Every process under the host root; one that exits during the scan is left out.
absl::StatusOr<TopScan> ScanTasks();

// Two scans kTopPause apart (slept on clock), then each pick's user (effective, as top shows
// it), %MEM (VmRSS of MemTotal, to the tenth) and descriptor count.
absl::StatusOr<std::vector<TopUsage>> Top(common::time::Clock& clock);
absl::StatusOr<std::vector<TopUsage>> Top();

}  // namespace agent::toolkits::sys
