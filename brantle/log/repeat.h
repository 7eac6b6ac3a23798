// A condition that a loop meets cycle after cycle (a file that stays unreadable, a process that
// stays absent) fills the log with one unchanged line per cycle. Repeating logs it when it starts,
// then at most once per period with the number of repeats since the line before, and once when
// it ends. The message itself is written as the caller gives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/time/clock.h"

namespace brantle::log {

class Repeating {
 public:
  explicit Repeating(std::chrono::seconds every = std::chrono::hours(1),
                     ::common::time::Clock* clock = nullptr);

  // The condition holds this cycle. A message different from the last one starts it anew.
  void Holds(int level, std::string msg);
  // It does not hold this cycle; when it held, one INFO line says it ended.
  void Ended();

 private:
  ::common::time::Clock& clock();

  const std::chrono::seconds every_;
  ::common::time::Clock* clock_;
  std::mutex mu_;
  bool holding_ = false;                         // guarded by mu_
  std::string msg_;                              // guarded by mu_
  int64_t unreported_ = 0;                       // guarded by mu_: repeats since the last line
  int64_t total_ = 0;                            // guarded by mu_: cycles it has held
  ::common::time::Clock::MonoPoint lastLine_{};  // guarded by mu_
};

}  // namespace brantle::log
