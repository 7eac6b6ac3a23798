// One heartbeat call to this agent's heartbeat server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "absl/status/statusor.h"
#include "message/proto3/orvex3/orvex3.pb.h"

namespace agent::grpc {

// Used when heartbeat.timeout is below 1 (one WARN line the first time).
inline constexpr int64_t kDefaultHeartbeatTimeout = 10;
std::chrono::seconds HeartbeatTimeout();

absl::StatusOr<::orvex3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count);

}  // namespace agent::grpc
