// Every wait and every reading of "now" goes through a Clock so that tests of minute-long
// behaviour run in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace common::time {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual void Sleep(Duration d) = 0;

  int64_t NowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

// Wall-clock time and real sleeps.
class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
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
  void Sleep(Duration d) override;
  void Advance(Duration d);
  std::vector<Duration> Sleeps();

 private:
  std::mutex mu_;
  TimePoint now_;                // guarded by mu_
  std::vector<Duration> sleeps_;  // guarded by mu_
};

// A clock that only moves when told: Sleep blocks until Advance has moved the time past the
// sleeper's deadline. For tests of loops that run on their own threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1600000000)));

  TimePoint Now() override;
  void Sleep(Duration d) override;
  void Advance(Duration d);
  // Waits (real time, up to timeout) until at least n threads sleep on this clock.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;    // guarded by mu_
  int sleepers_ = 0;  // guarded by mu_
};

}  // namespace common::time
