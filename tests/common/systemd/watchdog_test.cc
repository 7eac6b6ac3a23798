// Which waits count as progress, and when the watchdog is told the agent is alive.
#include "common/systemd/watchdog.h"

#include <gtest/gtest.h>

namespace common::systemd {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Names = std::vector<std::string>;

TEST(Liveness, ProgressAndDeclaredWaits) {
  time::FakeClock clock;
  Liveness l(&clock);
  WatchedThread watch("worker", seconds(10), &l);
  EXPECT_EQ(l.Stalled(), Names{});
  clock.Advance(seconds(11));
  EXPECT_EQ(l.Stalled(), Names{"worker"});
  Alive();
  EXPECT_EQ(l.Stalled(), Names{});
  {
    // A call with a 60 s deadline: alive until its end plus the bound.
    BoundedWait call(seconds(60));
    {
      BoundedWait pause(seconds(1));  // a shorter wait inside keeps the longer end
    }
    clock.Advance(seconds(65));
    EXPECT_EQ(l.Stalled(), Names{});
    clock.Advance(seconds(6));
    EXPECT_EQ(l.Stalled(), Names{"worker"});
  }
  EXPECT_EQ(l.Stalled(), Names{});  // the wait ended: progress
  {
    // Waiting for work, or for another watched thread: alive however long it lasts.
    UnboundedWait idle;
    clock.Advance(hours(24));
    { BoundedWait inner(seconds(1)); }
    Alive();
    clock.Advance(hours(1));
    EXPECT_EQ(l.Stalled(), Names{});
  }
  clock.Advance(seconds(11));
  EXPECT_EQ(l.Stalled(), Names{"worker"});
}

TEST(Liveness, AWatchedClockCountsItsSleepsAndUnwatchedThreadsAreIgnored) {
  time::FakeClock clock;
  Liveness l(&clock);
  WatchedClock watched(clock);
  Names duringSleep{"not called"};
  clock.OnSleep([&](time::Clock::Duration) { duringSleep = l.Stalled(); });
  {
    WatchedThread watch("timer", seconds(1), &l);
    watched.Sleep(std::chrono::minutes(10));
    EXPECT_EQ(duringSleep, Names{});
    EXPECT_EQ(l.Stalled(), Names{});
    clock.Advance(seconds(2));
    EXPECT_EQ(l.Stalled(), Names{"timer"});
  }
  // Gone with its scope; calls on a thread without a watch change nothing.
  Alive();
  { UnboundedWait idle; }
  watched.Sleep(seconds(5));
  EXPECT_EQ(l.Stalled(), Names{});
}

TEST(Watchdog, PingsEveryHalfPeriodOnlyWhileNoThreadStalls) {
  time::FakeClock clock;
  Liveness l(&clock);
  std::vector<std::string> sent;
  Watchdog dog(
      l, seconds(10), [&](std::string_view s) { sent.emplace_back(s); }, &clock);
  WatchedThread watch("collect", seconds(2), &l);
  struct Step {
    bool alive;  // the watched thread makes progress before this pass
    bool pinged;
    Names stalled;
    bool changed;
  };
  // One pass a second.
  const Step steps[] = {
      {true, true, {}, false},   // t=0: the first pass pings
      {true, false, {}, false},  // t=1..4: within half a period
      {true, false, {}, false},
      {true, false, {}, false},
      {true, false, {}, false},
      {true, true, {}, false},    // t=5
      {false, false, {}, false},  // t=6, 7: no progress yet within the bound
      {false, false, {}, false},
      {false, false, {"collect"}, true},  // t=8: stalled, no ping
      {false, false, {"collect"}, false},
      {false, false, {"collect"}, false},
      {true, true, {}, true},  // t=11: progress again, and a ping is due
  };
  int t = 0;
  for (const auto& s : steps) {
    if (s.alive) Alive();
    auto pass = dog.Tick();
    EXPECT_EQ(pass.pinged, s.pinged) << "t=" << t;
    EXPECT_EQ(pass.stalled, s.stalled) << "t=" << t;
    EXPECT_EQ(pass.changed, s.changed) << "t=" << t;
    clock.Advance(seconds(1));
    ++t;
  }
  EXPECT_EQ(sent, (std::vector<std::string>(3, "WATCHDOG=1")));
}

}  // namespace
}  // namespace common::systemd
