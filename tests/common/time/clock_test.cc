/*
 * Exercises the two test clocks, the saturating time arithmetic and StoreMax. FakeClock moves its
 * own time forward when asked to sleep and records each sleep, while ManualClock blocks the
 * sleeping thread until another thread advances it. In both, a step of the wall clock must leave
 * monotonic time alone.
 */
#include "common/time/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "common/thread/thread.h"
#include "common/time/saturate.h"

namespace common::time {
namespace {

using std::chrono::seconds;

TEST(Clock, SteppingTheWallClockLeavesMonotonicDeadlinesAlone) {
  FakeClock fake;
  auto wall0 = fake.Now();
  auto mono0 = fake.Monotonic();
  fake.StepWall(-std::chrono::hours(1));
  EXPECT_EQ(fake.Now(), wall0 - std::chrono::hours(1));
  EXPECT_EQ(fake.Monotonic(), mono0);
  fake.SleepUntil(mono0 + seconds(10));
  EXPECT_EQ(fake.Monotonic(), mono0 + seconds(10));
  EXPECT_EQ(fake.Sleeps(), std::vector<Clock::Duration>{seconds(10)});
  fake.SleepUntil(mono0);  // already passed: no sleep
  EXPECT_EQ(fake.Sleeps().size(), 1u);

  ManualClock manual;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    manual.Sleep(seconds(5));
    woke = true;
  });
  // Time may move only once the sleeper is registered. If Advance ran first, the five seconds
  // would count from the later time and join would wait forever.
  ASSERT_TRUE(manual.WaitForSleepers(1));
  manual.StepWall(seconds(3600));
  manual.Advance(seconds(4));
  // The hour added to the wall clock does not count: only 4 of the 5 monotonic seconds have
  // passed.
  EXPECT_FALSE(woke.load());
  manual.Advance(seconds(1));
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(Clock, ConversionsSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(SaturatingSeconds(kMax), std::chrono::nanoseconds::max());
  EXPECT_EQ(SaturatingSeconds(-kMax), std::chrono::nanoseconds::min());
  EXPECT_EQ(SaturatingSeconds(60), seconds(60));
  EXPECT_EQ(SaturatingMiB(kMax / 2), kMax);
  EXPECT_EQ(SaturatingMiB(50), int64_t{50} << 20);
  EXPECT_EQ(SaturatingMul(-kMax, 2), std::numeric_limits<int64_t>::min());
  // A deadline one saturated period away stays the farthest point instead of wrapping.
  using Mono = Clock::MonoPoint;
  // A start above zero makes the sum pass the maximum, so this addition has to saturate by itself.
  const Mono t{std::chrono::hours(1000)};
  EXPECT_EQ(SaturatingAdd(t, SaturatingSeconds(kMax)), Mono::max());
  EXPECT_EQ(SaturatingAdd(Mono::max(), std::chrono::nanoseconds(1)), Mono::max());
  EXPECT_EQ(SaturatingAdd(t, std::chrono::nanoseconds(seconds(5))), t + seconds(5));
  // The fakes stop at the far end too, so a test of a huge period sees a long sleep.
  FakeClock fake;
  fake.Sleep(Clock::Duration::max());
  EXPECT_EQ(fake.Monotonic(), Mono::max());
  EXPECT_EQ(fake.Now(), Clock::TimePoint::max());
}

TEST(Thread, StoreMaxKeepsTheLargestUnderContention) {
  std::atomic<int64_t> max{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.push_back(common::thread::Start("max-" + std::to_string(t), [&, t] {
                   for (int i = 0; i < 10000; ++i) common::thread::StoreMax(max, i * 4 + t);
                 }).value());
  }
  for (auto& t : ts) t.join();
  // The threads write the distinct values 0 to 39999, the largest from t = 3 at i = 9999. A lost
  // update could leave a smaller one.
  EXPECT_EQ(max.load(), 9999 * 4 + 3);
}

}  // namespace
}  // namespace common::time
