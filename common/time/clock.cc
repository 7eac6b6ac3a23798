#include "common/time/clock.h"

#include <thread>

namespace common::time {
namespace {

// Fakes start their monotonic reading far from zero, so that "0" is never a valid reading.
const Clock::MonoPoint kMonoStart{std::chrono::hours(1000)};

template <typename To>
typename To::duration cast(Clock::Duration d) {
  return std::chrono::duration_cast<typename To::duration>(d);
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
      now_ += cast<TimePoint>(d);
      mono_ += cast<MonoPoint>(d);
    }
    hook = onSleep_;
  }
  if (hook) hook(d);
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += cast<TimePoint>(d);
  mono_ += cast<MonoPoint>(d);
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += cast<TimePoint>(d);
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
  MonoPoint until = mono_ + cast<MonoPoint>(d);
  if (mono_ >= until) return;
  sleepers_++;
  cv_.notify_all();
  cv_.wait(lock, [&] { return mono_ >= until; });
  sleepers_--;
}

void ManualClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += cast<TimePoint>(d);
    mono_ += cast<MonoPoint>(d);
  }
  cv_.notify_all();
}

void ManualClock::StepWall(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += cast<TimePoint>(d);
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace common::time
