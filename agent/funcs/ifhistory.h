// The network sampler: every interval.net seconds, on a loop of its own, it reads the
// interface counters and keeps, per interface, the two newest records.
//
// Threads: the sampler publishes each new table whole under isLock's write lock; readers take
// the published table under the read lock and walk it without any lock. The table holds the
// interfaces of the newest sample: one that disappears is dropped with its pair.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "agent/toolkits/sys/ifstat.h"
#include "common/time/clock.h"

namespace agent::funcs {

using toolkits::sys::NetIf;
// Element 0 the newest record, element 1 the one before (null for an interface seen once).
using IfPair = std::array<std::shared_ptr<const NetIf>, 2>;
using IfTable = std::map<std::string, IfPair>;

inline constexpr int64_t kDefaultNetInterval = 60;  // seconds

class IfStatsHistory {
 public:
  explicit IfStatsHistory(common::time::Clock* clock = nullptr);

  // Samples the interfaces named by prefixes (all when empty); a failure leaves the table.
  absl::Status UpdateIfStats(const std::vector<std::string>& prefixes);
  void Push(std::vector<NetIf> sample);
  // The current table; never null, never changed after it is handed out.
  std::shared_ptr<const IfTable> Table() const;

 private:
  common::time::Clock* clock_;
  mutable std::shared_mutex isLock;
  std::shared_ptr<const IfTable> ifaceStatsMap;  // guarded by isLock
};

IfStatsHistory& GlobalIfStats();
// One sample with the configured prefixes.
absl::Status UpdateIfStats();
// One step of the sampler: a sample with the configured prefixes; returns the seconds until the
// next one, interval.net read from the current record (below 1 it becomes 60, written back into
// the record).
int64_t IfStatsStep(IfStatsHistory& history);

}  // namespace agent::funcs
