// The watched-process collector: liveness, CPU, memory, descriptors and age of every process
// whose `ps aux` line contains a watched name.
//
// A name that suddenly matches many new processes (a fork storm, a name that is too short) is
// paused: while paused its processes all report under the one tag pid=-1, so that the number
// of series does not grow with the number of process ids.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/status/status.h"
#include "agent/funcs/common.h"
#include "common/time/clock.h"

namespace agent::funcs {

// Appends the lines of the table that contain name anywhere, in table order; returns the read
// error that ended the table early, if any.
absl::Status processLines(std::string_view table, const std::string& name,
                          std::vector<std::string>* out);
// processLines, logging a read error.
std::vector<std::string> getProcessBytes(std::string_view output, const std::string& name);
// The first line that contains name, or "".
std::string getProcessStr(std::string_view output, const std::string& name);

// The six figures of the first process matching name, alive 0 when none matches, or no list
// when a figure cannot be had.
std::optional<std::vector<MetricValue>> ProcessMetricsByStr(std::string_view output,
                                                            const std::string& name);

// A map whose entries expire ttl after they were last set; expired entries are dropped at most
// every sweep period, on a write (no thread of its own).
template <class V>
class ExpiringMap {
 public:
  using Duration = common::time::Clock::Duration;
  using Point = common::time::Clock::MonoPoint;
  ExpiringMap(Duration ttl, Duration sweep) : ttl_(ttl), sweep_(sweep) {}

  const V* Get(const std::string& key, Point now) const;
  void Set(const std::string& key, V value, Point now);
  // Drops the entries whose key keep refuses, expired or not.
  template <class Keep>
  void Retain(Keep keep) {
    std::erase_if(entries_, [&](const auto& e) { return !keep(e.first); });
  }
  size_t Size() const { return entries_.size(); }
  // The sum of f over the values held, expired or not.
  template <class F>
  size_t Sum(F f) const {
    size_t n = 0;
    for (const auto& e : entries_) n += f(e.second.value);
    return n;
  }

 private:
  struct Entry {
    V value;
    Point expires;
  };
  Duration ttl_, sweep_;
  std::unordered_map<std::string, Entry> entries_;
  Point nextSweep_{};
};

template <class V>
const V* ExpiringMap<V>::Get(const std::string& key, Point now) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || now >= it->second.expires) return nullptr;
  return &it->second.value;
}

template <class V>
void ExpiringMap<V>::Set(const std::string& key, V value, Point now) {
  if (now >= nextSweep_) {
    std::erase_if(entries_, [&](const auto& e) { return now >= e.second.expires; });
    nextSweep_ = now + sweep_;
  }
  entries_.insert_or_assign(key, Entry{std::move(value), now + ttl_});
}

struct ProcessInfo {
  // Ids seen, of the processes in the latest table only: a gone id can come back only as
  // another process, and on a host of short-lived processes the hour's entries piled up.
  ExpiringMap<bool> ThreadsMap{std::chrono::hours(1), std::chrono::hours(2)};
  int64_t sleepTime = 0;  // Unix seconds when the name was paused
  int newThreadNum = 0;   // ids not seen before, while not paused
  bool status = true;     // false while paused
  bool newCreate = true;  // set on the record's first call only
};
using ProcessDataMap = ExpiringMap<std::shared_ptr<ProcessInfo>>;
std::unique_ptr<ProcessDataMap> MakeProcessDataMap();

// The collector's state across calls. Threads: Collect may be called from several threads; one
// call at a time runs.
class ProcessWatcher {
 public:
  explicit ProcessWatcher(common::time::Clock& clock = common::time::SystemClock());
  std::vector<MetricValue> Collect(std::string_view table, const std::vector<std::string>& names);
  // The process ids held over all names.
  size_t HeldIds();
  // The names held.
  size_t HeldNames();

 private:
  common::time::Clock& clock_;
  std::mutex mu_;
  std::unique_ptr<ProcessDataMap> data_;  // guarded by mu_
};

// Takes the process table once (an empty list when that fails) and reports every watched name.
std::vector<MetricValue> ProcessMetricsSafe();

}  // namespace agent::funcs
