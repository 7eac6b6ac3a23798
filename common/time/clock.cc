/*
 * Implements the real clock and two test clocks that hold wall and monotonic time as separate
 * readings behind a mutex. Advance moves both readings and StepWall the wall one alone.
 * FakeClock's Sleep moves the time itself and returns, while ManualClock's Sleep blocks on a
 * condition variable until another thread advances the time far enough. The same variable tells
 * WaitForSleepers that a thread has gone to sleep, so a test can wait for its sleepers before it
 * calls Advance.
 */
#include "common/time/clock.h"

#include <thread>

#include "common/time/saturate.h"

namespace common::time {
namespace {

// Fakes start their monotonic reading far from zero, so that "0" is never a valid reading.
const Clock::MonoPoint kMonoStart{std::chrono::hours(1000)};

// t moved by d; a test's period of 2^63-1 s stops the fake time at its far end instead of
// wrapping it into the past.
template <typename TP>
TP moved(TP t, Clock::Duration d) {
  return SaturatingAdd(t, std::chrono::duration_cast<typename TP::duration>(d));
}

}  // namespace

void RealClock::Sleep(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

Clock& SystemClock() {
  static auto* clock = new RealClock();  // never destroyed: detached threads sleep on it
  return *clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start), mono_(kMonoStart) {}

Clock::TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

Clock::MonoPoint FakeClock::Monotonic() {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

void FakeClock::Sleep(Duration d) {
  std::function<void(Duration)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    if (d > Duration::zero()) {
      now_ = moved(now_, d);
      mono_ = moved(mono_, d);
    }
    // The hook is copied under the lock but called after its release: it may call StepWall or
    // Advance, which take the same non-recursive mutex.
    hook = onSleep_;
  }
  if (hook) hook(d);
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = moved(now_, d);
  mono_ = moved(mono_, d);
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = moved(now_, d);
}

void FakeClock::OnSleep(std::function<void(Duration)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  onSleep_ = std::move(hook);
}

std::vector<Clock::Duration> FakeClock::Sleeps() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

ManualClock::ManualClock(TimePoint start) : now_(start), mono_(kMonoStart) {}

Clock::TimePoint ManualClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

Clock::MonoPoint ManualClock::Monotonic() {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

void ManualClock::Sleep(Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wake-up point is fixed once, so advances add up: a 10 s sleep ends after two of 5 s.
  MonoPoint until = moved(mono_, d);
  if (mono_ >= until) return;
  sleepers_++;
  // WaitForSleepers shares cv_ with the sleepers, so a single notification could go to another
  // sleeper instead.
  cv_.notify_all();
  // mu_ is held from the count until the wait releases it, so a thread that WaitForSleepers has
  // counted cannot miss the next Advance.
  cv_.wait(lock, [&] { return mono_ >= until; });
  sleepers_--;
}

void ManualClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = moved(now_, d);
    mono_ = moved(mono_, d);
  }
  cv_.notify_all();
}

void ManualClock::StepWall(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = moved(now_, d);
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace common::time
