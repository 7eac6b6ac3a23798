// The failure detector of one service: after at least ten batch sends in which every attempt to
// the service failed, live sending to it pauses (30, 60, 120, then 300 s); one success among the
// sends judged next clears the pause. Its state lives in the queue's counters, under the names
// the statistics show, so it holds references to them.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::cache {

class FailureDetector {
 public:
  FailureDetector(std::atomic<int64_t>& success, std::atomic<int64_t>& failed,
                  std::atomic<int64_t>& startSleep, std::atomic<int64_t>& sleep)
      : success_(success), failed_(failed), startSleep_(startSleep), sleep_(sleep) {}

  // A pause set by an earlier judgement still runs at startTime (Unix seconds).
  bool Paused(int64_t startTime) const;
  // One attempt's outcome.
  void Record(bool ok) { (ok ? success_ : failed_)++; }
  // Judges the attempts since the last judgement, then forgets them.
  void Judge(int64_t startTime);

 private:
  std::atomic<int64_t>& success_;
  std::atomic<int64_t>& failed_;
  std::atomic<int64_t>& startSleep_;
  std::atomic<int64_t>& sleep_;
};

}  // namespace agent::cache
