/*
 * Keeps the process-wide configuration as an immutable record behind a shared pointer, and maps
 * its structs to the keys of the JSON file. A load runs from LoadConfig through ReadConfigFile and
 * ParseConfig, and reaches the shared record only when each step has succeeded. Writers build a
 * complete replacement under one lock and then swap the pointer, so a reader holds a lock just
 * long enough to copy that pointer. A snapshot does not follow later writes, so code that needs
 * current values has to call Config() again.
 */
#include "agent/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "brantle/common/exit.h"
#include "brantle/log/log.h"
#include "brantle/log/stdlog.h"
#include "common/json/json.h"
#include "common/text/utf8.h"
#include "re2/re2.h"

// The JSON bindings of the records stay here: readers of the configuration need no JSON library.
COMMON_JSON_BINDING(agent::config::PluginConfig)
COMMON_JSON_BINDING(agent::config::HeartbeatConfig)
COMMON_JSON_BINDING(agent::config::TransferConfig)
COMMON_JSON_BINDING(agent::config::IntervalConfig)
COMMON_JSON_BINDING(agent::config::LogConfig)
COMMON_JSON_BINDING(agent::config::LimitConfig)
COMMON_JSON_BINDING(agent::config::BlackWhiteList)
COMMON_JSON_BINDING(agent::config::DiskStatsConfig)
COMMON_JSON_BINDING(agent::config::FileSysConfig)
COMMON_JSON_BINDING(agent::config::CollectorConfig)
COMMON_JSON_BINDING(agent::config::HttpConfig)
COMMON_JSON_BINDING(agent::config::PackageConfig)
COMMON_JSON_BINDING(agent::config::ResenderConfig)
COMMON_JSON_BINDING(agent::config::GlobalConfig)

namespace cj = common::json;
using namespace agent::config;

// Opens the definition of one type's Get(). The body lies in the scope of common::json, so
// Binding, Member and SecretMember need no prefix there, while the record names come in through
// the using directive. The type's COMMON_JSON_BINDING line has to stand before this.
#define BIND(T) const cj::Binding<T>& cj::Traits<T>::Get()

// The quoted names are the keys of the file format: renaming a C++ member is harmless, while
// changing a string changes what existing files must contain. The table is a function-local
// static, built on the first call; concurrent first callers wait until it is complete.
BIND(PluginConfig) {
  static const Binding<PluginConfig> b{
      "PluginConfig", {Member<&PluginConfig::dir>("dir"), Member<&PluginConfig::wget>("wget")}};
  return b;
}

BIND(HeartbeatConfig) {
  static const Binding<HeartbeatConfig> b{
      "HeartbeatConfig",
      {Member<&HeartbeatConfig::addr>("addr"), Member<&HeartbeatConfig::ns>("ns"),
       Member<&HeartbeatConfig::enabled>("enabled"), Member<&HeartbeatConfig::interval>("interval"),
       Member<&HeartbeatConfig::timeout>("timeout"),
       Member<&HeartbeatConfig::alive_interval>("alive_interval")}};
  return b;
}

// token is bound as a secret member: ParseConfig still gets it from the file, but ConfigJson
// leaves it out. A plain Member here would put the key into that output.
BIND(TransferConfig) {
  static const Binding<TransferConfig> b{
      "TransferConfig",
      {Member<&TransferConfig::addr>("addr"), Member<&TransferConfig::ns>("ns"),
       Member<&TransferConfig::gray>("gray"), Member<&TransferConfig::enabled>("enabled"),
       Member<&TransferConfig::interval>("interval"), Member<&TransferConfig::timeout>("timeout"),
       SecretMember<&TransferConfig::token>("token")}};
  return b;
}

BIND(IntervalConfig) {
  static const Binding<IntervalConfig> b{
      "IntervalConfig",
      {Member<&IntervalConfig::cpu>("cpu"), Member<&IntervalConfig::net>("net"),
       Member<&IntervalConfig::mem>("mem"), Member<&IntervalConfig::load>("load"),
       Member<&IntervalConfig::diskio>("diskio"), Member<&IntervalConfig::agent>("agent")}};
  return b;
}

BIND(LogConfig) {
  static const Binding<LogConfig> b{
      "LogConfig",
      {Member<&LogConfig::logdir>("logdir"), Member<&LogConfig::logprefix>("logprefix"),
       Member<&LogConfig::logsuffix>("logsuffix"), Member<&LogConfig::logsize>("logsize"),
       Member<&LogConfig::logtotalsize>("logtotalsize"), Member<&LogConfig::loglevel>("loglevel"),
       Member<&LogConfig::logretention>("logretention")}};
  return b;
}

BIND(LimitConfig) {
  static const Binding<LimitConfig> b{
      "LimitConfig", {Member<&LimitConfig::cpu>("cpu"), Member<&LimitConfig::memory>("memory")}};
  return b;
}

BIND(BlackWhiteList) {
  static const Binding<BlackWhiteList> b{"BlackWhiteList",
                                         {Member<&BlackWhiteList::whitelist>("whitelist"),
                                          Member<&BlackWhiteList::blacklist>("blacklist")}};
  return b;
}

BIND(DiskStatsConfig) {
  static const Binding<DiskStatsConfig> b{"DiskStatsConfig",
                                          {Member<&DiskStatsConfig::deviceName>("deviceName")}};
  return b;
}

BIND(FileSysConfig) {
  static const Binding<FileSysConfig> b{"FileSysConfig",
                                        {Member<&FileSysConfig::fileSystem>("fileSystem"),
                                         Member<&FileSysConfig::mountDevice>("mountDevice"),
                                         Member<&FileSysConfig::mountPoint>("mountPoint")}};
  return b;
}

// diskstats and filesys are records themselves and go through their own bindings above, down to
// the BlackWhiteList pairs.
BIND(CollectorConfig) {
  static const Binding<CollectorConfig> b{
      "CollectorConfig",
      {Member<&CollectorConfig::ifaceprefix>("ifaceprefix"),
       Member<&CollectorConfig::diskstats>("diskstats"),
       Member<&CollectorConfig::filesys>("filesys"),
       Member<&CollectorConfig::processes>("processes"), Member<&CollectorConfig::ports>("ports")}};
  return b;
}

BIND(HttpConfig) {
  static const Binding<HttpConfig> b{
      "HttpConfig",
      {Member<&HttpConfig::enabled>("enabled"), Member<&HttpConfig::listen_port>("listen_port")}};
  return b;
}

BIND(PackageConfig) {
  static const Binding<PackageConfig> b{
      "PackageConfig",
      {Member<&PackageConfig::size>("size"), Member<&PackageConfig::frequency>("frequency"),
       Member<&PackageConfig::queuelen>("queuelen")}};
  return b;
}

BIND(ResenderConfig) {
  static const Binding<ResenderConfig> b{
      "ResenderConfig",
      {Member<&ResenderConfig::enabled>("enabled"), Member<&ResenderConfig::splittime>("splittime"),
       Member<&ResenderConfig::retentiontime>("retentiontime"),
       Member<&ResenderConfig::datadir>("datadir"),
       Member<&ResenderConfig::datadirgray>("datadirgray")}};
  return b;
}

// A new section needs its own binding and an entry here; a member without an entry has no key in
// the file and keeps its default value.
BIND(GlobalConfig) {
  static const Binding<GlobalConfig> b{
      "GlobalConfig",
      {Member<&GlobalConfig::ip>("ip"), Member<&GlobalConfig::zk>("zk"),
       Member<&GlobalConfig::plugin>("plugin"), Member<&GlobalConfig::heartbeat>("heartbeat"),
       Member<&GlobalConfig::transfer>("transfer"), Member<&GlobalConfig::interval>("interval"),
       Member<&GlobalConfig::log>("log"), Member<&GlobalConfig::limit>("limit"),
       Member<&GlobalConfig::collector>("collector"), Member<&GlobalConfig::http>("http"),
       Member<&GlobalConfig::package>("package"), Member<&GlobalConfig::resend>("resend")}};
  return b;
}

#undef BIND

namespace agent::config {
namespace {

// Lock order is writeMu, then ptrMu. fileMu stands apart and is not held together with either of
// them.
struct Store {
  std::mutex writeMu;  // serialises writers, so a single-field edit never loses another
  // Guards the pointer only; the record it points to is never changed once published.
  std::shared_mutex ptrMu;
  // Starts as a default record, so Config() returns a usable pointer even before the first load.
  std::shared_ptr<const GlobalConfig> current = std::make_shared<const GlobalConfig>();

  // The returned copy shares ownership, so the record stays valid for its holder after a later
  // publish has replaced it.
  std::shared_ptr<const GlobalConfig> load() {
    std::shared_lock<std::shared_mutex> lock(ptrMu);
    return current;
  }
  // After the swap, next holds the old record. As a parameter it outlives the lock, so if this was
  // the last reference, the old record is destroyed without making readers wait.
  void publish(std::shared_ptr<const GlobalConfig> next) {
    std::unique_lock<std::shared_mutex> lock(ptrMu);
    current.swap(next);
  }
  std::mutex fileMu;
  std::string file;  // guarded by fileMu
};

Store& store() {
  static auto* s = new Store();  // outlives every thread
  return *s;
}

// The whole file, or an error when it holds more than kMaxConfigBytes: a file of any size would
// take its size in memory (and more to parse) and hold a reload that long.
absl::StatusOr<std::string> readBounded(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::ErrnoToStatus(errno, "open " + path);
  std::string text;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return absl::ErrnoToStatus(e, "read " + path);
    }
    if (n == 0) break;
    // Checked before appending, so text itself stays within the limit. A file of exactly
    // kMaxConfigBytes (4194304) passes; one more byte makes the next read end in this error.
    if (text.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      ::close(fd);
      return absl::ResourceExhaustedError("the file is larger than " +
                                          std::to_string(kMaxConfigBytes) + " bytes");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Writes straight to the standard log and ends the process with status 1; callers rely on it not
// returning.
[[noreturn]] void fail(const std::string& msg) {
  brantle::log::StdWrite(__FILE__, __LINE__, msg);
  brantle::common::Exit(1);
}

}  // namespace

std::shared_ptr<const GlobalConfig> Config() { return store().load(); }

std::string ConfigFile() {
  std::lock_guard<std::mutex> lock(store().fileMu);
  return store().file;
}

// Copies the current record, lets edit change the private copy and publishes it, all under
// writeMu, so two edits of different fields both survive. edit must not call UpdateConfig or
// SetConfig, since writeMu is not recursive and the thread would wait for itself. Calling Config()
// inside edit works and gives the record from before the change.
void UpdateConfig(const std::function<void(GlobalConfig&)>& edit) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.writeMu);
  auto next = std::make_shared<GlobalConfig>(*s.load());
  edit(*next);
  s.publish(std::move(next));
}

// Takes writeMu as well: otherwise a new record could land between another writer's copy and its
// publish, and be overwritten by the edited old one.
void SetConfig(GlobalConfig cfg) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.writeMu);
  s.publish(std::make_shared<const GlobalConfig>(std::move(cfg)));
}

absl::StatusOr<GlobalConfig> ParseConfig(std::string_view text) {
  GlobalConfig cfg;
  auto r = cj::DecodeValue(text, cfg);
  if (!r.ok()) return r.status;
  // Both go into every transfer request, whose text fields the service parses as UTF-8: one
  // bad byte would have it refuse every batch, so such a file is refused here instead.
  if (!common::text::IsValidUtf8(cfg.ip)) {
    return absl::InvalidArgumentError("ip is not valid UTF-8");
  }
  if (!common::text::IsValidUtf8(cfg.transfer.token)) {
    return absl::InvalidArgumentError("transfer.token is not valid UTF-8");
  }
  // An absent and an empty token both end up here, so a parsed record has a non-empty token.
  // SetConfig adds no such default to records built by hand.
  if (cfg.transfer.token.empty()) cfg.transfer.token = kDefaultToken;
  return cfg;
}

absl::StatusOr<GlobalConfig> ReadConfigFile(const std::string& cfg) {
  // The messages here carry their full prefix because LoadConfig prints them unchanged before it
  // ends the process.
  if (cfg.empty()) {
    return absl::InvalidArgumentError(
        "[ERROR][config][LoadConfig] use -c to specify configuration file");
  }
  struct stat st;
  if (::stat(cfg.c_str(), &st) != 0) {
    return absl::NotFoundError(
        brantle::log::JoinItems("[ERROR][config][LoadConfig] config file:", cfg,
                                "is not existent. maybe you need `mv cfg.example.json cfg.json`"));
  }
  {
    // Recorded once the path is known to exist and before the file is read; an empty or missing
    // path leaves the earlier one in place. The block releases fileMu before the slower reading
    // and parsing.
    std::lock_guard<std::mutex> lock(store().fileMu);
    store().file = cfg;
  }
  // A regular file that is already too large is refused by its size, without reading it. For a
  // pipe or device st_size says nothing useful, and a regular file may grow after stat, so
  // readBounded counts the bytes again.
  absl::StatusOr<std::string> text =
      S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(kMaxConfigBytes)
          ? absl::ResourceExhaustedError("the file is larger than " +
                                         std::to_string(kMaxConfigBytes) + " bytes")
          : readBounded(cfg);
  if (!text.ok()) {
    return absl::InternalError(brantle::log::JoinItems(
        "[ERROR][config][LoadConfig] read config file:", cfg, "fail:", text.status().message()));
  }
  auto parsed = ParseConfig(*text);
  if (!parsed.ok()) {
    return absl::InvalidArgumentError(brantle::log::JoinItems(
        "[ERROR][config][LoadConfig] parse config file:", cfg, "fail:", parsed.status().message()));
  }
  return parsed;
}

// The shared record is touched only after the whole file has been read and parsed. Callers that
// must survive a bad file need ReadConfigFile, because any failure here ends the process.
void LoadConfig(const std::string& cfg, bool flag) {
  auto parsed = ReadConfigFile(cfg);
  if (!parsed.ok()) fail(std::string(parsed.status().message()));
  SetConfig(std::move(*parsed));
  if (flag) STDERR_LOG("[INFO][config][LoadConfig] read config file:", cfg, "success");
}

std::string ConfigJson(const GlobalConfig& cfg) {
  // Empty values are written too, so the output shows each bound key even when the file did not
  // set it.
  auto s = cj::Encode(cfg, /*omitEmpty=*/false);
  // The only double is limit.cpu, read from JSON, so it is always finite.
  return s.ok() ? *s : std::string("{}");
}

// With min 1 and fallback 60, a v of 0 returns 60 and a v of 1 is kept. Callers that pass the same
// key text share one warning, even when their limits differ.
int64_t ReaderDefault(const char* key, int64_t v, int64_t min, int64_t fallback) {
  if (v >= min) return v;
  static std::mutex mu;
  static auto* warned = new std::set<std::string>();
  bool first;
  {
    std::lock_guard<std::mutex> lock(mu);
    // insert reports true only for the first thread to bring this key, so exactly one caller logs.
    // The log call itself comes after the lock is released.
    first = warned->insert(key).second;
  }
  if (first) {
    brantle::log::WARNF("[config][ReaderDefault] %s is %lld, below %lld: using %lld\n", key,
                        static_cast<long long>(v), static_cast<long long>(min),
                        static_cast<long long>(fallback));
  }
  return fallback;
}

bool HasIpPattern(std::string_view ip) {
  static const RE2 re(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  return RE2::PartialMatch(ip, re);
}

}  // namespace agent::config
