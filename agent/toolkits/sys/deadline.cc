/*
 * Caps the detached threads with one process-wide atomic counter.
 */
#include "agent/toolkits/sys/deadline.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace agent::toolkits::sys::internal {

bool StartDetached(std::function<void()> job) {
  static std::atomic<int> running{0};
  // The slot is taken before the test, so concurrent callers cannot both get the last one.
  if (running.fetch_add(1) >= kMaxStuck) {
    running.fetch_sub(1);
    return false;
  }
  try {
    std::thread([job = std::move(job)] {
      job();
      running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    running.fetch_sub(1);
    return false;
  }
  return true;
}

}  // namespace agent::toolkits::sys::internal
