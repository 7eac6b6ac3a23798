/*
 * Collapses runs of one message into a first line, periodic counts and a closing line; the state
 * changes under mu_, and the log call follows once the lock is released.
 */
#include "brantle/log/repeat.h"

#include "brantle/log/log.h"

namespace brantle::log {
namespace {

std::string withNote(std::string msg, const std::string& note) {
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return msg + " (" + note + ")";
}

}  // namespace

Repeating::Repeating(std::chrono::seconds every, ::common::time::Clock* clock)
    : every_(every), clock_(clock) {}

::common::time::Clock& Repeating::clock() {
  return clock_ ? *clock_ : ::common::time::SystemClock();
}

void Repeating::Holds(int level, std::string msg) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = clock().Monotonic();
    if (!holding_ || msg != msg_) {
      holding_ = true;
      msg_ = msg;
      unreported_ = 0;
      total_ = 1;
      lastLine_ = now;
      line = std::move(msg);
    } else {
      ++total_;
      ++unreported_;
      // With one cycle a minute and a one-hour period, a line comes at minute 0 and the next at
      // minute 60, saying "repeated 60 times"; total_ is then 61.
      if (now - lastLine_ < every_) return;
      line = withNote(msg_,
                      "repeated " + std::to_string(unreported_) + " times since the last report");
      unreported_ = 0;
      lastLine_ = now;
    }
  }
  Emit(level, line);
}

void Repeating::Ended() {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!holding_) return;
    holding_ = false;
    line = withNote(msg_, "no longer so, after " + std::to_string(total_) + " times");
  }
  Emit(kLevelInfo, line);
}

}  // namespace brantle::log
