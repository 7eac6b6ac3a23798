// The service manager's watchdog is told the agent is alive only while the threads it answers for
// make progress.
//
// A watched thread has a deadline. Progress (Alive) moves it to now + the thread's bound. A wait
// with a stated limit (a call within its deadline, a retry pause, a sleep to the next tick) moves
// it to the end of that wait plus the bound, so an outage, whose calls fail within their
// deadlines and whose pauses end, never reads as a hang. A wait for work or for another watched
// thread (an empty queue, a lock held while another thread sends) lifts the deadline while it
// lasts: the thread waited on answers for itself. A thread past its deadline is stalled.
//
// Threads: registering and Stalled take a short lock; the calls a watched thread makes on its own
// deadline are one atomic store and take no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/time/clock.h"

namespace common::systemd {

using Duration = time::Clock::Duration;

class Liveness {
 public:
  explicit Liveness(time::Clock* clock = nullptr);
  ~Liveness();
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // The names of the watched threads past their deadline, in the order they were watched.
  std::vector<std::string> Stalled();

  struct Slot;

 private:
  friend class WatchedThread;
  friend struct SlotAccess;
  int64_t now();
  Slot* add(std::string name, Duration bound);
  void remove(Slot* s);

  time::Clock* clock_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_;  // guarded by mu_
};

// The process-wide one (real clock).
Liveness& ProcessLiveness();

// Watches the calling thread from construction to destruction. bound is the longest the thread
// may go without progress outside the waits it declares. Construct it on the watched thread.
class WatchedThread {
 public:
  WatchedThread(std::string name, Duration bound, Liveness* liveness = nullptr);
  ~WatchedThread();
  WatchedThread(const WatchedThread&) = delete;
  WatchedThread& operator=(const WatchedThread&) = delete;

 private:
  Liveness* liveness_;
  Liveness::Slot* slot_;
  Liveness::Slot* outer_;  // a watch this one hides on the same thread, restored at the end
};

// On the calling thread's watch; nothing on a thread that is not watched.
void Alive();

// A wait of at most d: the thread counts as alive until its end plus the bound.
class BoundedWait {
 public:
  explicit BoundedWait(Duration d);
  ~BoundedWait();
  BoundedWait(const BoundedWait&) = delete;
  BoundedWait& operator=(const BoundedWait&) = delete;

 private:
  int64_t saved_ = 0;
};

// A wait for work or for another watched thread, however long: the thread counts as alive while
// it lasts.
class UnboundedWait {
 public:
  UnboundedWait();
  ~UnboundedWait();
  UnboundedWait(const UnboundedWait&) = delete;
  UnboundedWait& operator=(const UnboundedWait&) = delete;
};

// A clock whose every sleep is a BoundedWait of the calling thread: a loop given it has its
// pauses and ticks counted as waits without a change to the loop.
class WatchedClock final : public time::Clock {
 public:
  explicit WatchedClock(time::Clock& base) : base_(base) {}
  TimePoint Now() override { return base_.Now(); }
  MonoPoint Monotonic() override { return base_.Monotonic(); }
  void Sleep(Duration d) override;

 private:
  time::Clock& base_;
};

// Decides, on each pass of a once-a-second loop, whether to send WATCHDOG=1: every half period
// while no watched thread is stalled, never while one is.
class Watchdog {
 public:
  Watchdog(Liveness& liveness, std::chrono::microseconds period,
           std::function<void(std::string_view)> notify, time::Clock* clock = nullptr);

  struct Pass {
    bool pinged = false;
    std::vector<std::string> stalled;
    bool changed = false;  // stalled differs from the previous pass's
  };
  Pass Tick();

 private:
  Liveness& liveness_;
  const Duration every_;
  std::function<void(std::string_view)> notify_;
  time::Clock* clock_;
  bool pinged_ = false;
  time::Clock::MonoPoint last_{};
  std::vector<std::string> stalled_;
};

}  // namespace common::systemd
