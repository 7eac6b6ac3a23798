// The agent's use of the name service: which short names stand for which ZooKeeper paths, the
// first fetches at start-up and the periodic refresh.
#pragma once

#include <map>
#include <string>

#include "agent/config/config.h"
#include "common/time/clock.h"

namespace agent::ns {

inline constexpr const char* kHeartbeatNs = "heartbeatns";
inline constexpr const char* kTransferNs = "transferns";
inline constexpr const char* kTransferGray = "transfergray";

// heartbeatns and transferns always; transfergray only when transfer.gray is set.
std::map<std::string, std::string> BuildNameTable(const config::GlobalConfig& cfg);

// Builds the table from the current configuration, runs the first watched fetch of every short
// name (waiting as long as the first ZooKeeper session takes), then starts the refresher, which
// every 300 s re-reads every short name with the then-current `zk`.
void InitNameService(common::time::Clock* clock = nullptr);

// The table built at start-up.
std::map<std::string, std::string> NameTable();

}  // namespace agent::ns
