// The one retry policy of delivery, used by the send queue and by the spool's re-senders alike:
// up to three attempts; before the second one retry is counted for the service and a pause of
// 0-4 s is taken, before the third another retry and a pause of 0-29 s. What an attempt is, how
// a failure is logged and how a pause is slept are the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "absl/status/status.h"
#include "common/random/random.h"
#include "common/time/clock.h"

namespace agent::cache {

class RetryPolicy {
 public:
  static constexpr int kAttempts = 3;

  struct Hooks {
    // Attempt i (0, 1, 2).
    std::function<absl::Status(int i)> attempt;
    // After each failed attempt (logging and counting are the caller's).
    std::function<void(int i, const absl::Status&)> failed;
    // Asked before each attempt and after each pause: true ends the attempts unfinished.
    std::function<bool()> cut;
    // Sleeps a pause; default: the policy's clock.
    std::function<void(common::time::Clock::Duration)> pause;
    // A status the service would answer again whatever the number of tries.
    std::function<bool(const absl::Status&)> final;
  };

  enum class Outcome { kDelivered, kFailed, kCut };
  struct Result {
    Outcome outcome = Outcome::kFailed;
    absl::Status last;  // the last attempt's status
  };

  RetryPolicy(common::time::Clock* clock, common::random::Random* random)
      : clock_(clock), random_(random) {}

  // retries is the service's retry counter (TransferRetryNum or TransferGrayRetryNum).
  Result Run(std::atomic<int64_t>& retries, const Hooks& hooks) const;

 private:
  common::time::Clock* clock_;
  common::random::Random* random_;
};

}  // namespace agent::cache
