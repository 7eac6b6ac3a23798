// Every wait and every reading of "now" goes through a Clock so that tests of minute-long
// behaviour run in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace common::time {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::system_clock::time_point;
  using MonoPoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Wall-clock time: for timestamps, file names and ages, never for periods (it steps).
  virtual TimePoint Now() = 0;
  // A reading that never steps: for periods, deadlines and latencies.
  virtual MonoPoint Monotonic() = 0;
  // Sleeps d of monotonic time.
  virtual void Sleep(Duration d) = 0;

  // Sleeps until the monotonic reading reaches t (returns at once when it has).
  void SleepUntil(MonoPoint t) {
    auto now = Monotonic();
    if (t > now) Sleep(t - now);
  }

  int64_t NowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

// Wall-clock time and real sleeps.
class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  MonoPoint Monotonic() override { return std::chrono::steady_clock::now(); }
  void Sleep(Duration d) override;
};

// The process-wide real clock.
Clock& SystemClock();

// A clock whose sleeps return at once and move its time forward; it records every sleep.
// Safe to share between threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1600000000)));

  TimePoint Now() override;
  MonoPoint Monotonic() override;
  void Sleep(Duration d) override;
  // Moves both readings.
  void Advance(Duration d);
  // Moves the wall clock alone, as `date` or a restored VM does.
  void StepWall(Duration d);
  // Called after each sleep has moved the time (on the sleeper's thread, without the lock):
  // lets a test step the wall clock at a chosen point of a loop.
  void OnSleep(std::function<void(Duration)> hook);
  std::vector<Duration> Sleeps();

 private:
  std::mutex mu_;
  TimePoint now_;                          // guarded by mu_
  MonoPoint mono_;                         // guarded by mu_
  std::vector<Duration> sleeps_;           // guarded by mu_
  std::function<void(Duration)> onSleep_;  // guarded by mu_
};

// A clock that only moves when told: Sleep blocks until Advance has moved the time past the
// sleeper's deadline. For tests of loops that run on their own threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1600000000)));

  TimePoint Now() override;
  MonoPoint Monotonic() override;
  void Sleep(Duration d) override;
  // Moves both readings, waking the sleepers whose deadline has passed.
  void Advance(Duration d);
  // Moves the wall clock alone; sleepers are unaffected.
  void StepWall(Duration d);
  // Waits (real time, up to timeout) until at least n threads sleep on this clock.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;     // guarded by mu_
  MonoPoint mono_;    // guarded by mu_
  int sleepers_ = 0;  // guarded by mu_
};

}  // namespace common::time
