/*
 * Drives SecondLoop both by hand, with RunOnce on a FakeClock, and on its own thread, with Start
 * on a ManualClock. Jobs append to a trace or count passes, which shows their order and spacing.
 */
#include "common/time/second_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tests/support/support.h"

namespace common::time {
namespace {

TEST(SecondLoop, JobsRunInOrderAndAJobAddedByAJobJoinsTheNextPass) {
  FakeClock clock;
  SecondLoop loop(&clock);
  std::string trace;
  loop.Add([&] { trace += "a"; });
  loop.Add([&] {
    trace += "b";
    // True only in the first pass; in the second the trace is already "abab" here, so "c" is added
    // once.
    if (trace == "ab") loop.Add([&] { trace += "c"; });
  });
  loop.RunOnce();
  EXPECT_EQ(trace, "ab");
  loop.RunOnce();
  EXPECT_EQ(trace, "ababc");
}

TEST(SecondLoop, PassesAreASecondApart) {
  auto* clock = new ManualClock();  // the loop's thread outlives the test
  auto* loop = new SecondLoop(clock);
  auto* passes = new std::atomic<int>(0);
  loop->Add([passes] { passes->fetch_add(1); });
  loop->Start("test-seconds");
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(passes->load(), 1);  // the first pass runs at once
  clock->Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(passes->load(), 1);
  clock->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testsupport::WaitFor([&] { return passes->load() == 2; }));
}

}  // namespace
}  // namespace common::time
