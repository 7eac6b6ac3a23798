// The heartbeat loop: every period, one heartbeat with the next count.
#pragma once

#include <cstdint>
#include <functional>

#include "absl/status/statusor.h"
#include "common/time/clock.h"
#include "message/proto3/orvex3/orvex3.pb.h"

namespace agent::cron {

inline constexpr int64_t kAliveCountWrap = 518399;

struct HeartbeatOptions {
  common::time::Clock* clock = nullptr;  // default: the system clock
  // The call (tests replace it to count without a server); default MineHeartbeatAlive.
  std::function<absl::StatusOr<::orvex3::HeartbeatAliveResponse>(int64_t)> call;
  int64_t startCount = 0;  // tests start near the wrap
  int64_t beats = -1;      // stop after this many (tests); -1: forever
};

// Never returns unless opts.beats is set.
void UpdateHeartbeatAlive(HeartbeatOptions opts = {});

}  // namespace agent::cron
