#include "common/time/second_loop.h"

#include "common/thread/thread.h"

namespace common::time {

SecondLoop::SecondLoop(Clock* clock) : clock_(clock ? clock : &SystemClock()) {}

void SecondLoop::Add(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  jobs_.push_back(std::move(job));
}

void SecondLoop::RunOnce() {
  {
    // Jobs run without the lock, so that a job may add another.
    std::lock_guard<std::mutex> lock(mu_);
    if (pass_.size() != jobs_.size()) pass_ = jobs_;
  }
  for (auto& job : pass_) job();
}

void SecondLoop::Start(const std::string& threadName) {
  common::thread::GoOrExit(threadName, [this] {
    for (;;) {
      RunOnce();
      clock_->Sleep(std::chrono::seconds(1));
    }
  });
}

SecondLoop& Seconds() {
  static auto* loop = new SecondLoop();  // its thread runs until the process exits
  return *loop;
}

}  // namespace common::time
