// A read that may block, bounded in time: the commands these reads replace ran under a time
// limit, and a read of /proc/<pid>/cmdline waits on the memory lock of the process it reads, so
// one process stuck in the kernel could otherwise stall a collection loop for good.
//
// The read runs on a short-lived thread of its own; the caller waits at most the limit. A read
// that overruns is abandoned, not cancelled: its thread ends whenever the kernel lets it and its
// result is dropped. At most kMaxStuck such threads may be outstanding; beyond that a new read
// is refused at once, as if it had overrun, so a host where every read hangs costs a few
// threads, not one per call. A thread costs about 30 us against the 17-37 ms of the command it
// replaces (bench/collectors_bench).
//
// Threads: safe from any thread; fn must own everything it touches (it may outlive the caller).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace agent::toolkits::sys {

inline constexpr int kMaxStuck = 8;

namespace internal {
// Starts job on a detached thread; false when kMaxStuck jobs are still running or no thread
// could be made.
bool StartDetached(std::function<void()> job);
}  // namespace internal

// fn's result, or nothing when limit passed first (or the read was refused).
template <class T>
std::optional<T> WithDeadline(std::chrono::milliseconds limit, std::function<T()> fn) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;  // guarded by mu
  };
  auto st = std::make_shared<State>();
  bool started = internal::StartDetached([st, fn = std::move(fn)] {
    T v = fn();
    std::lock_guard<std::mutex> lock(st->mu);
    st->result = std::move(v);
    st->cv.notify_one();
  });
  if (!started) return std::nullopt;
  std::unique_lock<std::mutex> lock(st->mu);
  if (!st->cv.wait_for(lock, limit, [&] { return st->result.has_value(); })) return std::nullopt;
  return std::move(st->result);
}

}  // namespace agent::toolkits::sys
