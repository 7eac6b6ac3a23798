/*
 * Drives the caller's attempt through a bounded loop, sleeping a random pause between tries.
 */
#include "agent/cache/retry_policy.h"

#include <chrono>

namespace agent::cache {

RetryPolicy::Result RetryPolicy::Run(std::atomic<int64_t>& retries, const Hooks& hooks) const {
  Result r;
  for (int i = 0; i < kAttempts; ++i) {
    if (hooks.cut && hooks.cut()) {
      // When cut before the first attempt, r.last is still an OK status, so callers must judge by
      // outcome.
      r.outcome = Outcome::kCut;
      return r;
    }
    if (i > 0) {
      retries++;
      const auto d = std::chrono::seconds(random_->Int(i == 1 ? 5 : 30));
      if (hooks.pause) {
        hooks.pause(d);
      } else {
        clock_->Sleep(d);
      }
      // The pause may have ended early because of a stop; another attempt must not start then.
      if (hooks.cut && hooks.cut()) {
        r.outcome = Outcome::kCut;
        return r;
      }
    }
    r.last = hooks.attempt(i);
    if (r.last.ok()) {
      r.outcome = Outcome::kDelivered;
      return r;
    }
    if (hooks.failed) hooks.failed(i, r.last);
    if (hooks.final && hooks.final(r.last)) break;
  }
  r.outcome = Outcome::kFailed;
  return r;
}

}  // namespace agent::cache
