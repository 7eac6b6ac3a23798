// The agent's configuration: one JSON file loaded into the process-wide record, and the
// resolution of the agent's own IP address when the file gives none.
//
// Threads: Config() may be called from any thread and hands out an immutable snapshot. A load
// and the single-field writers replace the record whole under one writer lock, so every reader
// sees the old or the new record, never a mix.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/json/section.h"
#include "common/time/clock.h"

namespace agent::config {

// The largest configuration file read; a larger one fails to load.
inline constexpr size_t kMaxConfigBytes = size_t{4} << 20;

// The token put into the agent's own transfer requests when the file names none.
inline constexpr const char* kDefaultToken = "7302915846";

struct PluginConfig {
  std::string dir;
  std::string wget;
};

struct HeartbeatConfig {
  std::string addr;
  std::string ns;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  int64_t alive_interval = 0;
};

struct TransferConfig {
  std::string addr;
  std::string ns;
  std::string gray;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  std::string token;  // a key: never logged or served
};

struct IntervalConfig {
  int64_t cpu = 0;
  int64_t net = 0;
  int64_t mem = 0;
  int64_t load = 0;
  int64_t diskio = 0;
  int64_t agent = 0;
};

struct LogConfig {
  std::string logdir;
  std::string logprefix;
  std::string logsuffix;
  int64_t logsize = 0;
  int64_t logtotalsize = 0;
  std::string loglevel;
  int64_t logretention = 0;
};

struct LimitConfig {
  double cpu = 0;
  int32_t memory = 0;
};

struct BlackWhiteList {
  std::vector<std::string> whitelist;
  std::vector<std::string> blacklist;
};

struct DiskStatsConfig {
  BlackWhiteList deviceName;
};

struct FileSysConfig {
  BlackWhiteList fileSystem;
  BlackWhiteList mountDevice;
  BlackWhiteList mountPoint;
};

struct CollectorConfig {
  std::vector<std::string> ifaceprefix;
  DiskStatsConfig diskstats;
  FileSysConfig filesys;
  std::vector<std::string> processes;  // watched process names
  std::vector<uint32_t> ports;         // watched ports
};

struct HttpConfig {
  bool enabled = false;
  int64_t listen_port = 0;
};

struct PackageConfig {
  int64_t size = 0;
  int64_t frequency = 0;
  int64_t queuelen = 0;
};

struct ResenderConfig {
  bool enabled = false;
  int64_t splittime = 0;
  int64_t retentiontime = 0;
  std::string datadir;
  std::string datadirgray;
};

template <class T>
using Section = common::json::Section<T>;

// A section absent or null in the file reads as zero values; `present` remembers which.
struct GlobalConfig {
  std::string ip;
  std::string zk;
  Section<PluginConfig> plugin;
  Section<HeartbeatConfig> heartbeat;
  Section<TransferConfig> transfer;
  Section<IntervalConfig> interval;
  Section<LogConfig> log;
  Section<LimitConfig> limit;
  Section<CollectorConfig> collector;
  Section<HttpConfig> http;
  Section<PackageConfig> package;
  Section<ResenderConfig> resend;
};

// The current record; take it anew at each use.
std::shared_ptr<const GlobalConfig> Config();
// The path of the file last loaded.
std::string ConfigFile();

// Replaces the current record with a copy changed by edit; for the single-field writers.
void UpdateConfig(const std::function<void(GlobalConfig&)>& edit);
// Makes cfg the current record (start-up and tests).
void SetConfig(GlobalConfig cfg);

// Parses a configuration document into a fresh record; the error is the decoder's, or names a
// key (ip, transfer.token) whose text is not valid UTF-8.
absl::StatusOr<GlobalConfig> ParseConfig(std::string_view text);
// The steps of LoadConfig up to replacing the record: returns the full message that ends the
// process on failure.
absl::StatusOr<GlobalConfig> ReadConfigFile(const std::string& cfg);
// Loads cfg and makes it the current record, or writes the failure to standard error and
// ends the process with status 1. flag: report success on standard error.
void LoadConfig(const std::string& cfg, bool flag);

// The configuration as JSON: every key, absent sections as null, the token left out.
std::string ConfigJson(const GlobalConfig& cfg);

// The value a reader uses for a key the file leaves without a default: v when it is at least
// min, else fallback, with one WARN line per key for the life of the process.
int64_t ReaderDefault(const char* key, int64_t v, int64_t min, int64_t fallback);

// True when the text contains a dotted IPv4 address anywhere.
bool HasIpPattern(std::string_view ip);

// ---- own IP resolution ----

struct IpResolveOptions {
  std::string sshdConfig = "/etc/ssh/sshd_config";  // under the host root by default
  common::time::Clock* clock = nullptr;             // default: the system clock
  std::chrono::milliseconds dialTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds retryPause = std::chrono::seconds(6);
  int tries = 10;
};

bool isPriviteIP(std::string_view ip);
bool checkAddr(std::string_view addr);
// The address of the first usable ListenAddress line of the SSH daemon's configuration.
std::pair<std::string, bool> getSSHAddr(const std::string& path);
std::pair<std::string, bool> getSSHAddr();

// Resolves the agent's own IP (SSH configuration, then the local side of a connection to each
// ZooKeeper server); returns the final failure message when every server failed.
absl::StatusOr<std::string> ResolveLocalIp(bool flag, const std::string& zk,
                                           const IpResolveOptions& opts);
// Resolves into `ip`, or ends the process with status 1.
void InitLocalIp(bool flag, const IpResolveOptions& opts = {});

}  // namespace agent::config
