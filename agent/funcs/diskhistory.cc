/*
 * Keeps the two newest records per device in a table that is replaced, not edited. A sample goes
 * from UpdateDiskStats to Push, where NextDiskTable derives the following table from the current
 * one. Publishing swaps a single pointer, so a reader's table stays as it was.
 */
#include "agent/funcs/diskhistory.h"

#include <chrono>
#include <mutex>

#include "agent/cgroup/cgroup.h"
#include "brantle/log/log.h"

namespace agent::funcs {
namespace {

int64_t unixSecond(common::time::Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

DiskTable NextDiskTable(const DiskTable& diskStatsMap, std::vector<DiskStats> sample) {
  DiskTable next = diskStatsMap;
  // Compares counts, not names. With a and b in the table and a and c sampled, 2 equals 2 and the
  // result holds a, b and c; the next sample of two differs from 3, so b is dropped.
  const bool sameSet = sample.size() == diskStatsMap.size();
  DiskTable diskStatsMapTemp;
  for (auto& s : sample) {
    // Copied first, because s is moved from below while the name is still needed as a key.
    const std::string device = s.Device;
    auto it = next.find(device);
    // Times of 10.2 s and 10.9 s both count as 10, so the later record is ignored. The two records
    // of a pair thus differ in their whole second.
    const bool changed = it == next.end() || unixSecond(s.TS) != unixSecond(it->second[0]->TS);
    if (changed) {
      DiskPair pair{std::make_shared<const DiskStats>(std::move(s)),
                    it == next.end() ? nullptr : it->second[0]};
      next[device] = pair;
      if (!sameSet) diskStatsMapTemp[device] = std::move(pair);
    } else if (!sameSet) {
      diskStatsMapTemp[device] = it->second;
    }
  }
  return sameSet ? next : diskStatsMapTemp;
}

DiskStatsHistory::DiskStatsHistory(common::time::Clock* clock)
    : clock_(clock ? clock : &common::time::SystemClock()),
      diskStatsMap(std::make_shared<const DiskTable>()) {}

absl::Status DiskStatsHistory::UpdateDiskStats(std::string_view release) {
  auto sample = toolkits::sys::ListDiskStats(release, *clock_);
  if (!sample.ok()) {
    brantle::log::ERROR("[func][UpdateDiskStats] collect disk stats failed:",
                        sample.status().message());
    return sample.status();
  }
  Push(std::move(*sample));
  return absl::OkStatus();
}

void DiskStatsHistory::Push(std::vector<DiskStats> sample) {
  // Only this sampler writes, so the table read here is still current when the next one is
  // published.
  auto next = std::make_shared<const DiskTable>(NextDiskTable(*Table(), std::move(sample)));
  // Taken after the table is built, so readers wait just for the swap.
  std::unique_lock<std::shared_mutex> lock(dsLock);
  diskStatsMap.swap(next);
}

std::shared_ptr<const DiskTable> DiskStatsHistory::Table() const {
  std::shared_lock<std::shared_mutex> lock(dsLock);
  return diskStatsMap;
}

DiskStatsHistory& GlobalDiskStats() {
  static auto* h = new DiskStatsHistory();  // used by threads that outlive main
  return *h;
}

absl::Status UpdateDiskStats() {
  return GlobalDiskStats().UpdateDiskStats(cgroup::ReleaseVersion());
}

// Copies the map, but the records stay shared with the published table.
DiskTable GetDiskStats() { return *GlobalDiskStats().Table(); }

}  // namespace agent::funcs
