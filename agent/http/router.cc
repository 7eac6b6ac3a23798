/*
 * Builds the agent's local HTTP API: it registers each path with a handler and turns in-memory
 * state into JSON or text answers. BuildRouter runs first and fills the table; after that the
 * server looks up a route on its I/O thread and runs the handler on a worker thread. The handlers
 * share the global configuration, which the reload and the two debug setters change and the config
 * route prints. Cache answers are composed from small record writers whose output is already JSON,
 * so it is nested without being escaped again.
 */
#include "agent/http/router.h"

#include <map>
#include <memory>

#include "agent/agent.h"
#include "agent/config/config.h"
#include "agent/funcs/cpuhistory.h"
#include "agent/funcs/prometheus.h"
#include "agent/http/build_commit.h"
#include "agent/http/common.h"
#include "agent/http/jsonw.h"
#include "agent/http/pprof.h"
#include "agent/http/stats.h"
#include "agent/http/update.h"
#include "brantle/log/log.h"
#include "brantle/log/replace.h"
#include "brantle/log/stdlog.h"

namespace agent::http {
namespace {

namespace blog = brantle::log;

std::string indexAnswer() {
  // Built once on first use; C++ makes that initialization thread-safe, which matters because
  // handlers run on several worker threads.
  static const std::map<std::string, std::string> index = {
      {"/api/config", "查看配置文件"},         {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},         {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},          {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},         {"/api/cache", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},       {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
  std::map<std::string, std::string> raw;
  // JsonObject takes values that are already JSON, so plain text has to be quoted by JsonString
  // first.
  for (const auto& [k, v] : index) raw[k] = JsonString(v);
  return JsonObject(raw);
}

// A null sample becomes the JSON literal null, so the caller can place the result in an array
// without a check of its own.
std::string cpuRecord(const std::shared_ptr<const funcs::ProcStat>& s) {
  if (!s) return "null";
  std::map<std::string, std::string> cpus;
  for (const auto& [name, c] : s->Cpus) {
    // Declaration order, as the record's fields are written.
    std::string o =
        "{\"User\":" + std::to_string(c.User) + ",\"Nice\":" + std::to_string(c.Nice) +
        ",\"System\":" + std::to_string(c.System) + ",\"Idle\":" + std::to_string(c.Idle) +
        ",\"Iowait\":" + std::to_string(c.Iowait) + ",\"Irq\":" + std::to_string(c.Irq) +
        ",\"SoftIrq\":" + std::to_string(c.SoftIrq) + ",\"Steal\":" + std::to_string(c.Steal) +
        ",\"Guest\":" + std::to_string(c.Guest) + ",\"Total\":" + std::to_string(c.Total) + "}";
    cpus[name] = o;
  }
  return "{\"Cpus\":" + JsonObject(cpus) + ",\"Ctxt\":" + std::to_string(s->Ctxt) +
         ",\"Processes\":" + std::to_string(s->Processes) +
         ",\"ProcsRunning\":" + std::to_string(s->ProcsRunning) +
         ",\"ProcsBlocked\":" + std::to_string(s->ProcsBlocked) + "}";
}

// Gives null for a missing sample, as cpuRecord does. Device and TS are quoted as strings; the
// other fields are bare numbers.
std::string diskRecord(const std::shared_ptr<const funcs::DiskStats>& d) {
  if (!d) return "null";
  auto u = [](uint64_t v) { return std::to_string(v); };
  return "{\"Major\":" + std::to_string(d->Major) + ",\"Minor\":" + std::to_string(d->Minor) +
         ",\"Device\":" + JsonString(d->Device) + ",\"ReadRequests\":" + u(d->ReadRequests) +
         ",\"ReadMerged\":" + u(d->ReadMerged) + ",\"ReadSectors\":" + u(d->ReadSectors) +
         ",\"MsecRead\":" + u(d->MsecRead) + ",\"WriteRequests\":" + u(d->WriteRequests) +
         ",\"WriteMerged\":" + u(d->WriteMerged) + ",\"WriteSectors\":" + u(d->WriteSectors) +
         ",\"MsecWrite\":" + u(d->MsecWrite) + ",\"IosInProgress\":" + u(d->IosInProgress) +
         ",\"MsecTotal\":" + u(d->MsecTotal) + ",\"MsecWeightedTotal\":" + u(d->MsecWeightedTotal) +
         ",\"TS\":" + JsonString(Rfc3339NanoLocal(d->TS)) + "}";
}

// Copies addr before the update, then stores it through set and echoes it as a JSON string. Query
// returns an empty string for an absent addr, and that is stored like any other value.
void setConfigField(const Request& req, Response& res,
                    void (*set)(config::GlobalConfig&, const std::string&)) {
  std::string addr = req.Query("addr");
  config::UpdateConfig([&](config::GlobalConfig& c) { set(c, addr); });
  res.Json(200, JsonString(addr));
}

}  // namespace

bool FromThisHost(const Request& req, const std::string& hostIp) {
  const std::string& peer = req.remoteAddr;
  if (peer.rfind("127.", 0) == 0 || peer == "::1" || peer.rfind("::ffff:127.", 0) == 0) return true;
  // Without the empty check, an unset hostIp would equal an empty peer address.
  return !hostIp.empty() && peer == hostIp;
}

std::string CacheAnswer(const std::string& type) {
  if (type == "proc") {
    auto [newest, older] = funcs::GlobalCpuHistory().GetProcStats();
    return "[" + cpuRecord(newest) + "," + cpuRecord(older) + "]";
  }
  if (type == "disk") return DiskCacheJson(*funcs::GlobalDiskStats().Table());
  // An unknown or absent type is still answered with status 200; the text is sent as a JSON
  // string.
  return JsonString("No this Map");
}

std::string DiskCacheJson(const funcs::DiskTable& table) {
  std::map<std::string, std::string> raw;
  for (const auto& [device, pair] : table) {
    raw[device] = "[" + diskRecord(pair[0]) + "," + diskRecord(pair[1]) + "]";
  }
  return JsonObject(raw);
}

// A file that fails to load, or a log directory that cannot be opened, leaves the agent running
// as it was: a reload must not stop monitoring.
absl::Status ReloadConfiguration() {
  const std::string file = config::ConfigFile();
  auto parsed = config::ReadConfigFile(file);
  if (!parsed.ok()) {
    std::string err(parsed.status().message());
    blog::ERROR("[http][router] reload config failed, keep the running one:", err);
    return parsed.status();
  }
  // Reached only after a successful parse, so a bad file never replaces the running configuration.
  // The log is reopened afterwards, and a failure there does not undo this step.
  config::SetConfig(std::move(*parsed));
  STDERR_LOG("[INFO][config][LoadConfig] read config file:", file, "success");
  auto cfg = config::Config();
  blog::INFO("[http][router] reload config,set the loglevel to", cfg->log.loglevel);
  auto logged = blog::ReplaceLogger(cfg->log.logdir, cfg->log.logprefix, cfg->log.logsuffix,
                                    cfg->log.logsize, cfg->log.loglevel);
  if (!logged.ok()) {
    std::string err(logged.message());
    // The old log stays open but takes the new level, with DEBUG standing in for an empty one.
    blog::SetLogLevel(cfg->log.loglevel.empty() ? "DEBUG" : cfg->log.loglevel);
    blog::ERROR("[http][router] reload config: open the new log failed, keep the running one:",
                err);
    // The caller sees an error, and /api/reload answers 500, although the new configuration is
    // already in force.
    return logged;
  }
  return absl::OkStatus();
}

// Call this before the server starts: Handle writes the route table without a lock, and Find hands
// out pointers into it.
void BuildRouter(Router& router, const RouteContext& ctx) {
  common::time::Clock* clock = ctx.clock ? ctx.clock : &common::time::SystemClock();
  std::function<bool(const Request&)> fromThisHost = ctx.fromThisHost;
  if (!fromThisHost) {
    // Copies hostIp into the closure, because the handlers run long after the reference to ctx may
    // have ended.
    fromThisHost = [hostIp = ctx.hostIp](const Request& req) { return FromThisHost(req, hostIp); };
  }
  AddProfilingRoutes(router, *clock, fromThisHost);

  // Find matches method and path exactly, so POST /api gets 404, while GET /api/ is redirected
  // with 301 to /api.
  router.Handle("GET", "/api", [](const Request&, Response& res) { res.Json(200, indexAnswer()); });
  // Both setters repoint where the agent's data and token go (the transfer path at once, the
  // name service at its next refresh; only the in-memory record changes): only for callers on
  // this host.
  router.Handle("GET", "/debug/transfer",
                OnlyFromThisHost(fromThisHost, [](const Request& req, Response& res) {
                  // The lambda captures nothing, which lets it convert to the plain function
                  // pointer setConfigField takes.
                  setConfigField(req, res, [](config::GlobalConfig& c, const std::string& v) {
                    c.transfer.ns = v;
                    c.transfer.present = true;
                  });
                }));
  router.Handle(
      "GET", "/debug/zk", OnlyFromThisHost(fromThisHost, [](const Request& req, Response& res) {
        setConfigField(req, res, [](config::GlobalConfig& c, const std::string& v) { c.zk = v; });
      }));
  router.Handle("GET", "/api/config", [](const Request&, Response& res) {
    res.Json(200, config::ConfigJson(*config::Config()));
  });
  router.Handle("GET", "/api/version", [](const Request&, Response& res) {
    res.Json(200, JsonObject({{"commitNo", JsonString(kBuildCommit)},
                              {"status", JsonString("running")},
                              {"version", JsonString(kVersion)}}));
  });
  router.Handle("GET", "/api/stats",
                [](const Request&, Response& res) { res.Json(200, setStatsuntime()); });
  router.Handle("GET", "/api/reload", [](const Request&, Response& res) {
    absl::Status s = ReloadConfiguration();
    if (!s.ok()) {
      res.Text(500, std::string(s.message()));
      return;
    }
    res.Text(200, "ok");
  });
  router.Handle("GET", "/api/metrics", [](const Request&, Response& res) {
    res.status = 200;
    // The content type of the Prometheus text format, set by hand together with status and body.
    res.contentType = "text/plain; version=0.0.4; charset=utf-8";
    res.body = funcs::RenderPrometheus();
  });
  router.Handle("GET", "/api/cache", [](const Request& req, Response& res) {
    res.Json(200, CacheAnswer(req.Query("type")));
  });
  // With readsBody set, the server collects the body within its size, rate and budget limits
  // before calling the handler; otherwise the handler would get an empty body. No refusal handler
  // is given, so a refused body gets the server's own plain answer, such as 413 when too large.
  router.Handle("POST", "/api/update", Update, /*readsBody=*/true);
  router.Handle("POST", "/api/upload", Upload, /*readsBody=*/true);
}

}  // namespace agent::http
