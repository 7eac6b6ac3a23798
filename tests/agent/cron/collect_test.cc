/*
 * Runs the scheduler in simulated time: FakeClock moves only when told to or when the code under
 * test sleeps, and FakeRandom supplies the start pauses, so the exact second of each cycle can be
 * asserted. The tests enter at different depths, from runCycle for one pass over some collectors,
 * through collect and collectGroups for the tick loops, to Collect for the whole entry point.
 * CollectDeps carries the fakes in and the produced values out through add. The statistics object
 * is shared by the process, so tests compare snapshots or reset a field before using it.
 */
#include "agent/cron/collect.h"

#include <gtest/gtest.h>

#include "tests/support/agent_env.h"
#include "tests/support/metric_values.h"

namespace agent::cron {
namespace {

using testsupport::AgentEnv;

using testsupport::Value;

// The configuration has to be set before BuildMappers, which turns it into group periods. Here 0
// and -1 both become 60, 15 and 20 pass through, and the groups expected at 30 follow
// transfer.interval.
TEST(Scheduler, PeriodsAreReadOnceAndBelowOneMeanSixty) {
  AgentEnv env;
  agent::config::UpdateConfig([](agent::config::GlobalConfig& c) {
    c.interval.cpu = 0;
    c.interval.mem = 15;
    c.interval.load = -1;
    c.transfer.interval = 30;
    c.interval.net = 20;
  });
  auto m = funcs::BuildMappers();
  // Groups in table order, each with its period; other groups may sit between them.
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"agent/funcs.PortMetrics", 30},
      {"agent/funcs.IOStatsMetrics", 60},
      {"agent/funcs.Top", 30},
      {"agent/funcs.LoadAvgMetrics", 60},
      {"agent/funcs.MemMetrics", 15},
      {"agent/funcs.CpuMetrics", 60},
      {"agent/funcs.NetMetrics", 20},
      {"agent/funcs.DfMetrics", 30},
      {"agent/funcs.AgentMetrics", 60},
      {"agent/funcs.ProcessPercent", 30},
      {"agent/funcs.AgentAddrResolution", 30},
      {"agent/funcs.AgentRetry", 30},
      {"agent/funcs.FilledDataMetrics", 30},
      {"agent/funcs.OpenFileNum", 30}};
  // Matches want as an ordered subsequence: next moves only on a hit, so unlisted groups are
  // skipped. If MemMetrics came before LoadAvgMetrics, it would be passed over while next is 3,
  // next would then stop at 4, and the final message would name MemMetrics.
  size_t next = 0;
  for (const auto& g : m) {
    if (next < want.size() && g.Fs[0].name == want[next].first) {
      EXPECT_EQ(g.Interval, want[next].second) << g.Fs[0].name;
      ++next;
    }
  }
  EXPECT_EQ(next, want.size()) << "missing or out of order: "
                               << want[std::min(next, want.size() - 1)].first;
}

TEST(Scheduler, CycleStampsCountsAndNamesEmptyCollectors) {
  AgentEnv env;
  common::time::FakeClock clock;
  std::vector<funcs::MetricValue> queued;
  CollectDeps deps;
  deps.clock = &clock;
  deps.add = [&](funcs::MetricValue v) { queued.push_back(std::move(v)); };
  // The two middle collectors separate an empty list from no list at all: the first is logged as
  // INFO, the second as ERROR, and neither may keep the last collector from running.
  std::vector<funcs::NamedCollector> fns = {
      {"agent/funcs.Three",
       [] {
         return std::vector<funcs::MetricValue>{Value("a"), Value("b"), Value("c")};
       }},
      {"agent/funcs.Empty", [] { return std::vector<funcs::MetricValue>{}; }},
      {"agent/funcs.Nil", [] { return std::optional<std::vector<funcs::MetricValue>>(); }},
      {"agent/funcs.One", [] { return std::vector<funcs::MetricValue>{Value("d")}; }},
  };
  // The counters may already hold values from other tests in the process, so only the difference
  // across the cycle is checked.
  const auto before = CollectStatistics().Snapshot();
  runCycle(60, fns, deps);
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[3].metric(), "d") << "a collector without a list does not end the cycle";
  // Nothing advances the fake clock during the cycle, so the values of the first and the last
  // collector carry the same second. The frequency is the 60 handed to runCycle.
  for (const auto& v : queued) {
    EXPECT_EQ(v.endpoint(), "127.0.0.2");
    EXPECT_EQ(v.timestamp(), clock.NowUnix());
    EXPECT_EQ(v.frequency(), 60);
  }
  const auto after = CollectStatistics().Snapshot();
  // The counter grows by values, not by collectors: 3 + 0 + 0 + 1.
  EXPECT_EQ(after.BuiltInProcesNum - before.BuiltInProcesNum, 4);
  EXPECT_EQ(after.LastUploadTime, clock.NowUnix());
  EXPECT_TRUE(env.LogHas("[INFO][cron][collect] items length is 0, func name: agent/funcs.Empty"));
  EXPECT_TRUE(env.LogHas("[ERROR][cron][collect] items is nil, func name: agent/funcs.Nil"));
  EXPECT_FALSE(env.LogHas("func name: agent/funcs.One"));
}

// Latency is monotonic time: a wall-clock step during a cycle changes nothing.
TEST(Scheduler, LatencyKeepsTheMaximum) {
  common::time::FakeClock clock;
  CollectStats& stats = CollectStatistics();
  // A maximum left by an earlier test could exceed 20 and hide the result, so it starts again from
  // zero.
  stats.BuiltInMaxLatency = 0;
  for (int ms : {5, 20, 7}) {
    auto start = clock.Monotonic();
    clock.Advance(std::chrono::milliseconds(ms));
    // The step falls between taking start and measuring, so a wall-clock difference would come out
    // near minus one hour instead of a few milliseconds.
    clock.StepWall(std::chrono::hours(-1));
    updateBuildInLatency(start, &clock);
  }
  // After 5, 20 and 7 ms the current latency is the last one, while the maximum stays at 20.
  EXPECT_EQ(stats.Snapshot().BuiltInCurrentLatency, 7);
  EXPECT_EQ(stats.Snapshot().BuiltInMaxLatency, 20);
}

// A wall clock stepped back an hour after the first tick neither stops the group (it slept
// 3610 s when the ticks were wall-clock deadlines) nor changes the period; a step forward adds
// no cycle. Timestamps follow the wall clock.
TEST(Scheduler, WallClockStepsDoNotMoveTheTicks) {
  AgentEnv env;
  for (auto step : {std::chrono::hours(-1), std::chrono::hours(1)}) {
    common::time::FakeClock clock;
    common::random::FakeRandom pause({0});
    int sleeps = 0;
    // The first sleep is the random pause, here zero, and the second is the wait for the first
    // tick. Stepping in the second one means that even the first cycle is stamped with the shifted
    // time.
    clock.OnSleep([&](common::time::Clock::Duration) {
      if (++sleeps == 2) clock.StepWall(step);
    });
    std::vector<int64_t> stamps;
    CollectDeps deps;
    deps.clock = &clock;
    deps.random = &pause;
    // Bounds the tick loop, which lets collect return to the test.
    deps.cycles = 3;
    deps.add = [&](funcs::MetricValue v) { stamps.push_back(v.timestamp()); };
    const int64_t t0 = clock.NowUnix();
    std::vector<funcs::NamedCollector> fns = {
        {"agent/funcs.One", [] { return std::vector<funcs::MetricValue>{Value("a")}; }}};
    collect(10, fns, deps);
    using std::chrono::seconds;
    // The zero pause is followed by one full period per cycle, the same for both directions of the
    // step.
    EXPECT_EQ(clock.Sleeps(), (std::vector<common::time::Clock::Duration>{
                                  seconds(0), seconds(10), seconds(10), seconds(10)}));
    const int64_t s = std::chrono::duration_cast<seconds>(step).count();
    // For the step back s is -3600, giving t0-3590, t0-3580 and t0-3570; for the step forward the
    // stamps are t0+3610, t0+3620 and t0+3630.
    EXPECT_EQ(stamps, (std::vector<int64_t>{t0 + 10 + s, t0 + 20 + s, t0 + 30 + s}));
  }
}

// The first cycle comes one period after the random pause; a long cycle merges the ticks it
// covered into one that fires at once.
TEST(Scheduler, TicksAndMerging) {
  AgentEnv env;
  common::time::FakeClock clock;
  common::random::FakeRandom pause({7});
  std::vector<int64_t> cycleTimes;
  int calls = 0;
  CollectDeps deps;
  deps.clock = &clock;
  deps.random = &pause;
  deps.cycles = 4;
  deps.add = [](funcs::MetricValue) {};
  int64_t t0 = clock.NowUnix();
  std::vector<funcs::NamedCollector> fns = {
      {"agent/funcs.Slow", [&] {
         cycleTimes.push_back(clock.NowUnix() - t0);
         if (++calls == 2) clock.Advance(std::chrono::seconds(35));  // covers three ticks
         return std::vector<funcs::MetricValue>{};
       }}};
  collect(10, fns, deps);
  // The pause of 7 puts the ticks at 17, 27, 37 and so on. The cycle begun at 27 lasts until 62,
  // so the ticks at 37, 47 and 57 yield a single cycle at 62. The next comes at 67, on the old
  // grid, not at 72.
  EXPECT_EQ(cycleTimes, (std::vector<int64_t>{17, 27, 62, 67}));
}

// Groups sharing a thread keep their own pauses and ticks; a long cycle of one delays the
// others' due cycles, which then run at once, and moves no tick.
TEST(Scheduler, GroupsSharingAThreadKeepTheirTicks) {
  AgentEnv env;
  for (bool slow : {false, true}) {
    common::time::FakeClock clock;
    // The pauses are drawn in group order: A gets 3 and ticks at 13, 23, 33, while B gets 0 and
    // ticks at 15, 30, 45.
    common::random::FakeRandom pause({3, 0});
    const int64_t t0 = clock.NowUnix();
    std::vector<std::string> runs;
    int aCalls = 0;
    auto group = [&](const std::string& name, int64_t sec) {
      funcs::FuncsAndInterval g;
      g.Interval = sec;
      // The name is captured by copy because the parameter is gone once group returns; what is
      // captured by reference lives in the loop body and outlasts collectGroups.
      g.Fs = {{"agent/funcs." + name, [&, name] {
                 runs.push_back(name + std::to_string(clock.NowUnix() - t0));
                 if (slow && name == "A" && ++aCalls == 2) clock.Advance(std::chrono::seconds(20));
                 return std::vector<funcs::MetricValue>{};
               }}};
      return g;
    };
    CollectDeps deps;
    deps.clock = &clock;
    deps.random = &pause;
    deps.cycles = 3;
    deps.add = [](funcs::MetricValue) {};
    collectGroups({group("A", 10), group("B", 15)}, deps);
    // The cycle limit counts per group, hence six runs. In the slow case A's cycle at 23 ends at
    // 43, when B's tick of 30 and A's of 33 are both overdue; they run in order of their due
    // times, and B still meets its tick at 45.
    const std::vector<std::string> want =
        slow ? std::vector<std::string>{"A13", "B15", "A23", "B43", "A43", "B45"}
             : std::vector<std::string>{"A13", "B15", "A23", "B30", "A33", "B45"};
    EXPECT_EQ(runs, want) << (slow ? "slow" : "steady");
  }
}

TEST(Scheduler, DisabledTransferRunsNoGroup) {
  AgentEnv env;
  agent::config::UpdateConfig([](agent::config::GlobalConfig& c) { c.transfer.enabled = false; });
  common::time::FakeClock clock;
  CollectDeps deps;
  deps.clock = &clock;
  Collect(deps);
  // A running group would add its pause and its tick waits to this list, so a lone one-second
  // sleep shows that none was started.
  EXPECT_EQ(clock.Sleeps(), std::vector<common::time::Clock::Duration>{std::chrono::seconds(1)});
  EXPECT_TRUE(env.LogHas("[WARN][cron][Collect] transfer is disable"));
}

}  // namespace
}  // namespace agent::cron
