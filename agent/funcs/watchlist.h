// The watched processes and ports: the configuration's entries first, then those the heartbeat
// service sends, without duplicates.
//
// Threads: several collection and sampler loops read the lists while a configuration reload or
// a service reply replaces them, so readers take one immutable snapshot per call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace agent::funcs {

struct WatchLists {
  std::vector<std::string> Processes;
  std::vector<uint32_t> Ports;
};

// The current lists; rebuilt when the configuration record or the service's lists changed.
std::shared_ptr<const WatchLists> Watched();
// Replaces the lists that came from the heartbeat service.
void SetServiceWatchLists(std::vector<std::string> processes, std::vector<uint32_t> ports);

}  // namespace agent::funcs
