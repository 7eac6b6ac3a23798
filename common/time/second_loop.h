// One thread for the agent's once-a-second work.
//
// Why one thread: waking a sleeping thread costs 50-75 µs of CPU on a virtual machine before
// any work is done (a program that does nothing but sleep a second at a time uses 4.4 ms of
// CPU a minute on the machines we measured). The CPU sampler, the ticker's log line and each
// spool directory's scan are all short and all due every second; run one after another on one
// thread they cost one wake-up a second instead of one each.
//
// Jobs run in the order they were added, once per pass; after a pass the loop sleeps one
// second, so each job keeps the "do the work, then sleep a second" rhythm it would have on a
// thread of its own. A job must be short and must not block: long work (delivering a spool
// file) goes to a thread of its own, which the job only hands the work to.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/time/clock.h"

namespace common::time {

class SecondLoop {
 public:
  explicit SecondLoop(Clock* clock = nullptr);
  SecondLoop(const SecondLoop&) = delete;
  SecondLoop& operator=(const SecondLoop&) = delete;

  // Safe from any thread, also while the loop runs; the job joins the next pass.
  void Add(std::function<void()> job);
  // One pass over the jobs, on the calling thread.
  void RunOnce();
  // Passes forever on a detached thread of this name.
  void Start(const std::string& threadName);

  Clock& clock() { return *clock_; }

 private:
  Clock* clock_;
  std::mutex mu_;
  std::vector<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::function<void()>> pass_;  // loop thread only
};

// The process-wide loop (real clock). The agent starts it once.
SecondLoop& Seconds();

}  // namespace common::time
