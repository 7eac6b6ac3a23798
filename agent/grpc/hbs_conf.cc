/*
 * Fetches the plugin list and the kernel-log configuration from the heartbeat server. Both public
 * functions fill a request with the agent's ip and a fresh session id and pass it to one shared
 * template. That template borrows a connection from the heartbeat pool, makes the call within the
 * heartbeat timeout and logs both directions at debug level. The connection goes back when the
 * template returns, whether the call worked or not.
 */
#include "agent/grpc/hbs_conf.h"

#include <ctime>

#include "agent/config/config.h"
#include "agent/funcs/prometheus.h"
#include "agent/grpc/h2_conn.h"
#include "agent/grpc/heartbeat.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/status_text.h"
#include "agent/grpc/transfer.h"
#include "brantle/log/log.h"
#include "common/time/saturate.h"
#include "message/proto3/orvex3/json.h"

namespace agent::grpc {
namespace {

namespace blog = brantle::log;

// One call of method on a pooled heartbeat connection; tag names the operation in log lines.
template <class Resp, class Req>
absl::StatusOr<Resp> callHbs(const char* tag, const char* method, const Req& req) {
  // got owns the lease until this function returns, so the H2Conn used below stays valid for the
  // whole call.
  auto got = HbsGrpcCache().GetOneHbsConn();
  if (!got.ok()) {
    blog::ERRORF("[grpc][%s] %s", tag, std::string(got.status().message()).c_str());
    return got.status();
  }
  if (got->isNewCreated) funcs::SetHbsConnCreate(++PoolStatistics().HbsCreateGrpcConnections);
  const std::string addr = got->conn->addr;
  if (blog::LevelEnabled(blog::kLevelDebug)) {
    auto body = message::proto3::orvex3::ToJson(req);
    blog::DEBUGF("[grpc][%s] request to hbs %s,body: %s", tag, addr.c_str(),
                 body.ok() ? body->c_str() : "");
  }
  // Saturated: a configured 2^63-1 s would wrap the deadline into the past.
  const auto timeout = common::time::SaturatingSeconds(HeartbeatTimeout().count());
  Resp resp;
  // The clock is read once the connection is in hand. A new connection has no socket yet, so
  // connecting uses up part of this same timeout.
  absl::Status st =
      UnaryCall(*got->conn->C, method, req, &resp,
                common::time::SaturatingAdd(std::chrono::system_clock::now(), timeout));
  if (!st.ok()) {
    std::string err = StatusText(st);
    blog::ERRORF("[grpc][%s]get response from hbs %s failed: %s", tag, addr.c_str(), err.c_str());
    // Whatever code the call failed with, the caller sees UNAVAILABLE; the original code survives
    // only in the text, as in "code = DEADLINE_EXCEEDED".
    return absl::UnavailableError(err);
  }
  if (blog::LevelEnabled(blog::kLevelDebug)) {
    auto body = common::json::Encode(resp, /*omitEmpty=*/false);
    blog::DEBUGF("[grpc][%s] response from hbs %s,body: %s", tag, addr.c_str(),
                 body.ok() ? body->c_str() : "{}");
  }
  return resp;
}

}  // namespace

absl::StatusOr<::orvex3::AgentPluginsResponse> MinePlugins(const std::string& agentVersion) {
  ::orvex3::AgentHeartbeatRequest req;
  req.set_ip(config::Config()->ip);
  req.set_sessionid(NewSessionId());
  req.set_agentversion(agentVersion);
  return callHbs<::orvex3::AgentPluginsResponse>("MinePlugins", "/orvex3.HeartBeater/MinePlugins",
                                                 req);
}

absl::StatusOr<::orvex3::KernelLogConfResponse> KernelLogConf() {
  ::orvex3::KernelLogConfRequest req;
  req.set_ip(config::Config()->ip);
  req.set_sessionid(NewSessionId());
  req.set_timestamp(static_cast<int64_t>(std::time(nullptr)));
  return callHbs<::orvex3::KernelLogConfResponse>("KernelLogConf",
                                                  "/orvex3.HeartBeater/KernelLogConf", req);
}

}  // namespace agent::grpc
