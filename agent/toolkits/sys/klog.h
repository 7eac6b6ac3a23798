// The kernel-log monitor's follower: kernel lines of the system log matched against the keyword
// list, hits kept for the KernelLog collector, and the record of the last second processed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/config/klog.h"
#include "common/time/clock.h"

namespace agent::toolkits::sys {

class FileFollower;

struct klogInfo {
  int64_t timeStamp = 0;
  std::string facility;  // always "kernel"
  std::string machineTime;
  std::string message;
};

// The hits since the last report: one pattern text (Name) per matching line, in order.
class kernelLogAlarm {
 public:
  void appendData(std::string name);
  // Hands the hits to fn under the alarm's lock and empties the list, so a hit lands in this
  // report or the next, never in neither.
  template <class Fn>
  auto Drain(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    struct Clear {
      std::vector<std::string>& v;
      ~Clear() { v.clear(); }
    } clear{Items_};
    return fn(static_cast<const std::vector<std::string>&>(Items_));
  }
  size_t Size();

 private:
  std::mutex mu_;
  std::vector<std::string> Items_;  // guarded by mu_
};

// What the keyword search counts; only grows.
struct KlogStats {
  // Searches of a line by one keyword that hit the backtracking limit: no match, though the
  // keyword might have matched.
  std::atomic<int64_t> MatchLimitNum{0};
};
KlogStats& KlogStatistics();

std::unique_ptr<kernelLogAlarm> InitKernelLogCollector();
// The process-wide hit list.
kernelLogAlarm& KernelLogCollector();

// A kernel line of the traditional system-log form, or none. now: the moment the year is taken
// from.
std::optional<klogInfo> analysisKlogString(std::string_view line,
                                           common::time::Clock::TimePoint now);
// "Jan", "2", "15:04:05" in the local zone of the year of now, as Unix seconds. A result more
// than a day after now is taken in the year before: a December line read in January.
absl::StatusOr<int64_t> formatTime(std::string_view month, std::string_view day,
                                   std::string_view clock, common::time::Clock::TimePoint now);

// Searches message with each keyword's pattern in list order; the first that matches gives its
// Name. Patterns are .NET syntax (see TranslateKeyword), compiled once per version of the list;
// one that does not compile, or that .NET would refuse, never matches.
std::pair<std::string, bool> errorKeywordMatch(std::string_view message,
                                               const config::KlogConfCache& conf);
std::pair<std::string, bool> errorKeywordMatch(std::string_view message);

// option 0 reads the record at path, 1 writes value to it; anything else is "bad option".
absl::StatusOr<int64_t> readOrWriteData(int64_t value, int option, const std::string& path);
absl::Status writeDateToFile(const std::string& path, std::string_view text);

struct KlogOptions {
  // Default: the system clock, and the wait for the keyword list sleeps until the flag is
  // raised and notified. Given: it looks at the flag every 3 s of this clock.
  common::time::Clock* clock = nullptr;
  std::string path;                        // default: /var/log/messages under the host root
  config::KlogConfCache* conf = nullptr;   // default: KlogConfPointer()
  std::atomic<bool>* inited = nullptr;     // default: KlogConfInited()
  kernelLogAlarm* alarm = nullptr;         // default: KernelLogCollector()
  std::shared_ptr<FileFollower> follower;  // tests keep it to Stop the task
};

// The follower task: waits for the keyword list, then follows the system log for good. dir
// holds kernel.record. Returns only when the follower ends.
void CollectKernelLog(const std::string& dir, KlogOptions opts = {});

}  // namespace agent::toolkits::sys
