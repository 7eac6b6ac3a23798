// The agent's use of the name service: which short names stand for which ZooKeeper paths, the
// first fetches at start-up and the periodic refresh.
#pragma once

#include <chrono>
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

// How long start-up waits for the first fetches: three session timeouts.
inline constexpr std::chrono::milliseconds kFirstFetchWait{12000};

// Builds the table from the current configuration, runs the first watched fetch of every short
// name, then starts the refresher, which every 300 s re-reads every short name with the
// then-current `zk`. Waits up to firstWait for the first fetches; when ZooKeeper has not answered
// by then, a WARN line (standard error and the agent log) says so and this returns false with the
// name container still empty, while the fetches go on waiting on their own thread and fill it
// (watches included) once ZooKeeper answers.
bool InitNameService(common::time::Clock* clock = nullptr,
                     std::chrono::milliseconds firstWait = kFirstFetchWait);

// The table built at start-up.
std::map<std::string, std::string> NameTable();

}  // namespace agent::ns
