// The collection loops (one per group, each on its own period) and the once-a-second samplers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "agent/funcs/mappers.h"
#include "common/random/random.h"
#include "common/time/clock.h"
#include "common/time/second_loop.h"

namespace agent::cron {

extern std::atomic<int64_t> BuiltInProcesNum;
extern std::atomic<int64_t> BuiltInCurrentLatency;  // ms
extern std::atomic<int64_t> BuiltInMaxLatency;      // ms
extern std::atomic<int64_t> LastUploadTime;         // Unix seconds

struct CollectDeps {
  common::time::Clock* clock = nullptr;
  common::random::Random* random = nullptr;
  // Where stamped values go; default: the send queue (waiting while it is full).
  std::function<void(funcs::MetricValue)> add;
  int64_t cycles = -1;  // stop after this many cycles (tests); -1: forever
};

// Latency of a cycle that started at startNs (Unix ns), in whole ms; keeps the maximum.
void updateBuildInLatency(int64_t startNs, common::time::Clock* clock = nullptr);

// One cycle: calls the collectors, counts, stamps Endpoint/Timestamp/Frequency and adds.
void runCycle(int64_t sec, const std::vector<funcs::NamedCollector>& fns, CollectDeps& deps);
// The loop of one group: a random pause of 0..sec-1 s, then a cycle every sec seconds (ticks
// that fall during a cycle merge into one).
void collect(int64_t sec, std::vector<funcs::NamedCollector> fns, CollectDeps deps = {});
// Waits 1 s, then starts one loop per group, unless transfer.enabled is false.
void Collect(CollectDeps deps = {});
// Puts the CPU sampler on the once-a-second loop (first in each pass).
void InitDataHistory(common::time::SecondLoop& loop);

}  // namespace agent::cron
