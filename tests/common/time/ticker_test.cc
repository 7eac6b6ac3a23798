#include "common/time/ticker.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/time/saturate.h"

namespace common::time {
namespace {

using std::chrono::seconds;

// Ticks stay on the grid start + k * period: work between them does not push them back, a
// tick missed during a long run comes at once, and the ones missed beyond it are dropped.
TEST(Ticker, FixedStepsWithOneMergedTick) {
  FakeClock clock;
  const auto start = clock.Monotonic();
  Ticker ticker(clock, seconds(10));
  std::vector<Clock::Duration> firedAt;
  auto wait = [&] {
    ticker.Wait();
    firedAt.push_back(clock.Monotonic() - start);
  };
  wait();                      // 10
  clock.Advance(seconds(3));   // short work
  wait();                      // 20, not 23
  clock.Advance(seconds(35));  // a run past the ticks at 30, 40 and 50
  wait();                      // 55: the one tick kept, at once
  wait();                      // 60: back on the grid
  clock.Advance(seconds(10));  // work ending exactly on the next tick
  wait();                      // 70, at once
  wait();                      // 80
  EXPECT_EQ(firedAt, (std::vector<Clock::Duration>{seconds(10), seconds(20), seconds(55),
                                                   seconds(60), seconds(70), seconds(80)}));
}

TEST(Ticker, WallClockStepsDoNotMoveIt) {
  FakeClock clock;
  const auto start = clock.Monotonic();
  Ticker ticker(clock, seconds(10));
  clock.StepWall(-std::chrono::hours(1));
  ticker.Wait();
  clock.StepWall(std::chrono::hours(2));
  ticker.Wait();
  EXPECT_EQ(clock.Monotonic() - start, seconds(20));
}

// A configured period of 2^63-1 s saturates: the first tick lies at the far end of time.
TEST(Ticker, HugePeriodsSaturate) {
  FakeClock clock;
  Ticker ticker(clock, SaturatingSeconds(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(ticker.next(), Clock::MonoPoint::max());
}

}  // namespace
}  // namespace common::time
