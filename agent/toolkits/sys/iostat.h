// Per-device I/O counters from /proc/diskstats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/time/clock.h"

namespace agent::toolkits::sys {

// One device at one moment; immutable once a sample is published.
struct DiskStats {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;
  uint64_t MsecWeightedTotal = 0;
  // When the file was read (one value for the whole sample): TS is the wall clock, for the
  // HTTP API and the one-sample-per-second rule; Mono measures the step between two samples,
  // so that a wall-clock step cannot make a step negative or hours long.
  common::time::Clock::TimePoint TS;
  common::time::Clock::MonoPoint Mono;
};

// Whether a /proc/diskstats line of n words has the layout of the given kernel release
// (14 words before 4.18, 18 up to 5.5, 20 from 5.5 on). An unusable release, or a count that
// does not fit, logs one ERROR line.
bool CheckKernelRelease(size_t n, std::string_view release);

// Every device that has completed a read, in file order; lines whose word count does not fit
// the release are skipped. A number that does not parse fails the whole sample.
absl::StatusOr<std::vector<DiskStats>> ParseDiskStats(std::string_view text,
                                                      std::string_view release,
                                                      common::time::Clock::TimePoint ts,
                                                      common::time::Clock::MonoPoint mono);
// /proc/diskstats under the host root, read now.
absl::StatusOr<std::vector<DiskStats>> ListDiskStats(std::string_view release,
                                                     common::time::Clock& clock);

}  // namespace agent::toolkits::sys
