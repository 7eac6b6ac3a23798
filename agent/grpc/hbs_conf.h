// The two configuration calls to this agent's heartbeat server: the plugin list (with the watch
// lists of processes and ports) and the kernel-log keyword list. Same server choice, pool,
// deadline and connection counting as the heartbeat.
#pragma once

#include <string>

#include "absl/status/statusor.h"
#include "message/proto3/orvex3/orvex3.pb.h"

namespace agent::grpc {

absl::StatusOr<::orvex3::AgentPluginsResponse> MinePlugins(const std::string& agentVersion);
absl::StatusOr<::orvex3::KernelLogConfResponse> KernelLogConf();

}  // namespace agent::grpc
