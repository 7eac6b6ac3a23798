// Per-interface counters from /proc/net/dev and link speeds from /sys/class/net.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/time/clock.h"

namespace agent::toolkits::sys {

// One interface at one moment; immutable once a sample is published.
struct NetIf {
  std::string Iface;
  int64_t InBytes = 0, InPackages = 0, InErrors = 0, InDropped = 0, InFifoErrs = 0, InFrameErrs = 0,
          InCompressed = 0, InMulticast = 0;
  int64_t OutBytes = 0, OutPackages = 0, OutErrors = 0, OutDropped = 0, OutFifoErrs = 0,
          OutCollisions = 0, OutCarrierErrs = 0, OutCompressed = 0;
  int64_t TotalBytes = 0, TotalPackages = 0, TotalErrors = 0, TotalDropped = 0;
  // Cumulative: bytes as percent of what the link carries in one second; 0 without a usable
  // speed.
  double InPercent = 0, OutPercent = 0;
  // The link speed the percentages were computed with, Mbit/s; 0 when there was none (no speed
  // file, 0, or a negative figure, which drivers without a speed report).
  int64_t SpeedMbits = 0;
  // TS is the wall clock; Mono measures the step between two records.
  common::time::Clock::TimePoint TS;
  common::time::Clock::MonoPoint Mono;
};

// The interfaces of a /proc/net/dev text that carried a packet and whose name starts with one
// of prefixes (any name when prefixes is empty), counters and totals set; no speed, no time.
std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes);
// Sets the two percentages from the link speed in Mbit/s; a speed that is not positive is no
// speed, and leaves them 0.
void ApplySpeed(NetIf& n, int64_t speedMbits);
// /proc/net/dev and each interface's speed file under the host root, stamped now.
absl::StatusOr<std::vector<NetIf>> NetIfs(const std::vector<std::string>& prefixes,
                                          common::time::Clock& clock);

}  // namespace agent::toolkits::sys
