// One run of a plugin: its files checked (and fetched) by MD5 digest in plugin.dir, the entry
// script run with a time limit, its standard output sent as metric values with a health point.
//
// Threads: runs of different plugins proceed in parallel; they share only the statistics (see
// agent/plugins/stats.h), the read-only configuration and the files of plugin.dir, which are
// only ever replaced whole (written to a temporary file and renamed), so a run never executes
// or digests half a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "absl/status/status.h"
#include "agent/plugins/task.h"
#include "common/random/random.h"
#include "common/time/clock.h"
#include "message/proto3/orvex3/orvex3.pb.h"

namespace agent::plugins {

using MetricValue = ::orvex3::TransferRequest_MetricValue;

// The time limit of a script whose ScriptTimeout is 0 or less.
inline constexpr std::chrono::seconds kDefaultScriptTimeout{30};
// The whole fetch of one file, and the largest body accepted.
inline constexpr std::chrono::seconds kDownloadTimeout{5};
inline constexpr size_t kMaxScriptSize = 64u << 20;

struct PluginDeps {
  common::time::Clock* clock = nullptr;      // default: the system clock
  common::random::Random* random = nullptr;  // default: the process-wide source
  std::chrono::milliseconds defaultTimeout = kDefaultScriptTimeout;  // tests shorten it
};

void PluginRun(const Item& plugin, const PluginDeps& deps = {});

// True for a file name that stays inside the plugin directory: not empty, no "/", not "." or
// "..". Names from the plugin service pass through here before any file is opened or written.
bool IsBareName(const std::string& name);

absl::Status checkScript(const std::string& dir, const std::string& filename,
                         const std::string& checksum);
absl::Status downloadScript(const std::string& url, const std::string& dir,
                            const std::string& filename, const std::string& checksum);

MetricValue generatePluginTimeoutPoint(double pluginTimeoutCheck, const Item& plugin,
                                       int64_t timeStamp);
void sendTimeoutPoint(const Item& plugin, common::time::Clock& clock);

// start: the monotonic reading when the run began.
void updateLatency(common::time::Clock::MonoPoint start, const Item& plugin,
                   common::time::Clock& clock);
void updateFailedNum(const Item& plugin);

// Copies of the statistics maps, keyed by ScriptName.
std::map<std::string, int64_t> GetCurrentLatencyMap();
std::map<std::string, int64_t> GetMaxLantencyMap();
std::map<std::string, int64_t> GetFailedNumMap();

}  // namespace agent::plugins
