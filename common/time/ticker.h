// A fixed-step ticker on the monotonic clock: ticks fall at start + k * period whatever the
// work between them costs. A tick that falls due while the owner is busy is delivered at once
// when it next waits; the ticks missed beyond that one are dropped, so a slow run is followed
// at once by one more and the rhythm then resumes on the original grid.
#pragma once

#include <chrono>

#include "common/time/clock.h"

namespace common::time {

class Ticker {
 public:
  // REQUIRES: period > 0. The first tick falls one period after construction.
  Ticker(Clock& clock, Clock::Duration period)
      : clock_(clock), period_(period), origin_(clock.Monotonic()), next_(after(origin_)) {}

  // Waits for the next tick (returns at once when one is due).
  void Wait() {
    Clock::MonoPoint now = clock_.Monotonic();
    if (next_ > now) {
      clock_.SleepUntil(next_);
      now = next_;
    }
    next_ = after(now);
  }

  // The point the next Wait returns at, when nothing is late.
  Clock::MonoPoint next() const { return next_; }

 private:
  // The first grid point strictly after t; the far end of time when that does not fit.
  Clock::MonoPoint after(Clock::MonoPoint t) const {
    const auto elapsed = t - origin_;
    const auto steps = elapsed < Clock::Duration::zero() ? 0 : elapsed / period_ + 1;
    const auto room = Clock::MonoPoint::max() - origin_;
    if (steps > room / period_) return Clock::MonoPoint::max();
    return origin_ + steps * period_;
  }

  Clock& clock_;
  const Clock::Duration period_;
  const Clock::MonoPoint origin_;
  Clock::MonoPoint next_;
};

}  // namespace common::time
