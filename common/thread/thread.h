// Every thread of the agent is started here, named, so that per-thread CPU in
// /proc/<pid>/task and stacks in a debugger can be told apart.
//
// Starting a thread can fail: a pids cgroup, TasksMax or RLIMIT_NPROC that is full, or no
// memory for a stack. A failure comes back as a status (never an exception) so that a thread
// started while the agent runs (a plugin's task, a lookup) costs one skipped cycle, not the
// process. Threads without which the agent cannot run are started once at start-up through
// GoOrExit, which ends start-up as other start-up failures do.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/thread/name.h"

namespace common::thread {

// A thread that runs fn and is never joined: for loops that live as long as the process.
// ResourceExhausted when the thread could not be created; fn is then never run.
[[nodiscard]] absl::Status Go(std::string name, std::function<void()> fn);

// A joinable thread for an owner that stops and joins it; ResourceExhausted as Go.
[[nodiscard]] absl::StatusOr<std::thread> Start(std::string name, std::function<void()> fn);

// Go for a thread that must exist from start-up on: on failure it writes
// "[ERROR][thread][GoOrExit] start thread <name>: <error>" to standard error, runs the
// registered exit flushes (the agent log) and ends the process with status 1.
void GoOrExit(std::string name, std::function<void()> fn);

// Raises a to v when v is larger; concurrent callers never lose the larger value.
inline void StoreMax(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace common::thread
