// The collection loops (one per group, each on its own period) and the once-a-second samplers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "agent/funcs/mappers.h"
#include "common/random/random.h"
#include "common/time/clock.h"
#include "common/time/second_loop.h"

namespace agent::cron {

// The collection loops' statistics, under the names the statistics endpoint gives them. T is
// std::atomic<int64_t> for the live counters and int64_t for a snapshot.
template <class T>
struct CollectStatsOf {
  T BuiltInProcesNum{0};       // values collected since start
  T BuiltInCurrentLatency{0};  // ms the latest cycle's collectors took
  T BuiltInMaxLatency{0};      // ms, the largest BuiltInCurrentLatency
  T LastUploadTime{0};         // Unix seconds (wall clock) of the latest cycle
};
using CollectSnapshot = CollectStatsOf<int64_t>;
// Raised by the collection loops; read by anyone at any time.
struct CollectStats : CollectStatsOf<std::atomic<int64_t>> {
  using Values = CollectSnapshot;
  // Each counter read once; the four are not one atomic moment.
  CollectSnapshot Snapshot() const;
};
CollectStats& CollectStatistics();

struct CollectDeps {
  common::time::Clock* clock = nullptr;
  common::random::Random* random = nullptr;
  // Where stamped values go; default: the send queue (waiting while it is full).
  std::function<void(funcs::MetricValue)> add;
  int64_t cycles = -1;  // stop after this many cycles (tests); -1: forever
};

// Latency of a cycle that started at start (monotonic), in whole ms; keeps the maximum.
void updateBuildInLatency(common::time::Clock::MonoPoint start,
                          common::time::Clock* clock = nullptr);

// One cycle: calls the collectors, counts, stamps Endpoint/Timestamp/Frequency and adds.
void runCycle(int64_t sec, const std::vector<funcs::NamedCollector>& fns, CollectDeps& deps);
// The loop of one group: a random pause of 0..sec-1 s, then a cycle every sec seconds (ticks
// that fall during a cycle merge into one). The ticks are monotonic deadlines: a step of the
// wall clock neither stops the group nor adds cycles.
void collect(int64_t sec, std::vector<funcs::NamedCollector> fns, CollectDeps deps = {});
// The longest a cycle of the shared collection thread may take before the watchdog counts the
// thread as hung (its hand-over to a full queue not included).
inline constexpr std::chrono::minutes kCycleBound{2};

// Several groups on one thread: each keeps its own random pause and ticks as collect() gives
// them; groups due together run one after another in table order, and a long cycle delays the
// others' cycles without moving their ticks. With cycles >= 0, ends once every group has run
// that many. The thread is watched for the service manager's watchdog while this runs; the
// threads of collect() are not, since their groups may block on the host (a hung mount), where
// a restart would meet the same hang.
void collectGroups(std::vector<funcs::FuncsAndInterval> groups, CollectDeps deps = {});
// Waits 1 s, then, unless transfer.enabled is false, starts a thread named "c-<collector>" for
// each group whose cycle may block and one thread ("collect") for all the others.
void Collect(CollectDeps deps = {});
// Puts the CPU sampler on the once-a-second loop (first in each pass), the disk sampler right
// after it and the network sampler after that (a sample every interval.net passes), and
// starts the kernel-log follower on a thread of its own ("klog").
void InitDataHistory(common::time::SecondLoop& loop);

}  // namespace agent::cron
