// The disk I/O sampler: once a second (on the shared once-a-second thread, right after the
// CPU sampler) it reads /proc/diskstats and keeps, per device, the two newest records.
//
// Threads: the sampler builds each new table aside and publishes it whole under dsLock's
// write lock; readers take the published table under the read lock and then walk it without
// any lock, since a published table and its records never change.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "agent/toolkits/sys/iostat.h"
#include "common/time/clock.h"

namespace agent::funcs {

using toolkits::sys::DiskStats;
// Element 0 the newest record, element 1 the one before (null for a device seen once).
using DiskPair = std::array<std::shared_ptr<const DiskStats>, 2>;
using DiskTable = std::map<std::string, DiskPair>;

// The table after one sample. A record whose whole-second wall time equals the newest one's
// is not taken. When the sample has as many devices as the table, devices missing from it
// keep their pair; otherwise the table is rebuilt from the sample alone (vanished devices
// dropped, new ones with one record).
DiskTable NextDiskTable(const DiskTable& diskStatsMap, std::vector<DiskStats> sample);

class DiskStatsHistory {
 public:
  explicit DiskStatsHistory(common::time::Clock* clock = nullptr);

  // Samples /proc/diskstats for a kernel of this release; a failed sample leaves the table.
  absl::Status UpdateDiskStats(std::string_view release);
  void Push(std::vector<DiskStats> sample);
  // The current table; never null, never changed after it is handed out.
  std::shared_ptr<const DiskTable> Table() const;

 private:
  common::time::Clock* clock_;
  mutable std::shared_mutex dsLock;
  std::shared_ptr<const DiskTable> diskStatsMap;  // guarded by dsLock
};

// The process-wide history.
DiskStatsHistory& GlobalDiskStats();
// One sample with the release that start-up recorded.
absl::Status UpdateDiskStats();
// A copy of the table for the HTTP API.
DiskTable GetDiskStats();

}  // namespace agent::funcs
