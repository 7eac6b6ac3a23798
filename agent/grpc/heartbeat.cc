/*
 * Sends one heartbeat and returns the server's answer. It borrows a connection from the heartbeat
 * pool, fills the request with the agent's ip, a fresh session id, the current time and the
 * caller's count, and calls within the configured timeout. The lease inside got gives the
 * connection back on every return.
 */
#include "agent/grpc/heartbeat.h"

#include <ctime>

#include "agent/config/config.h"
#include "agent/funcs/prometheus.h"
#include "agent/grpc/h2_conn.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/status_text.h"
#include "agent/grpc/transfer.h"
#include "brantle/log/log.h"
#include "common/time/saturate.h"
#include "message/proto3/orvex3/json.h"

namespace agent::grpc {
namespace {
namespace blog = brantle::log;
}  // namespace

std::chrono::seconds HeartbeatTimeout() {
  return std::chrono::seconds(config::ReaderDefault(
      "heartbeat.timeout", config::Config()->heartbeat.timeout, 1, kDefaultHeartbeatTimeout));
}

absl::StatusOr<::orvex3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count) {
  auto got = HbsGrpcCache().GetOneHbsConn();
  if (!got.ok()) {
    blog::ERROR("[grpc][MineHeartbeatAlive]", got.status().message());
    // A failure to get a connection keeps its own code, such as NOT_FOUND for an empty server
    // list; only a failed call is turned into UNAVAILABLE below.
    return got.status();
  }
  // Only a fresh dial raises the total; a reused connection leaves both the counter and the metric
  // alone.
  if (got->isNewCreated) funcs::SetHbsConnCreate(++PoolStatistics().HbsCreateGrpcConnections);
  const std::string addr = got->conn->addr;
  ::orvex3::HeartbeatAliveRequest req;
  req.set_ip(config::Config()->ip);
  req.set_sessionid(NewSessionId());
  req.set_timestamp(static_cast<int64_t>(std::time(nullptr)));
  req.set_count(count);
  if (blog::LevelEnabled(blog::kLevelDebug)) {
    auto body = message::proto3::orvex3::ToJson(req);
    blog::DEBUGF("[grpc][MineHeartbeatAlive] request to hbs %s,body: %s", addr.c_str(),
                 body.ok() ? body->c_str() : "");
  }
  // Saturated: a configured 2^63-1 s would wrap the deadline into the past.
  const auto timeout = common::time::SaturatingSeconds(HeartbeatTimeout().count());
  ::orvex3::HeartbeatAliveResponse resp;
  // For a new connection this call also connects, so the one deadline covers both connecting and
  // the answer.
  absl::Status st =
      UnaryCall(*got->conn->C, "/orvex3.HeartBeater/HeartbeatAlive", req, &resp,
                common::time::SaturatingAdd(std::chrono::system_clock::now(), timeout));
  if (!st.ok()) {
    std::string err = StatusText(st);
    blog::ERRORF("[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s", addr.c_str(),
                 err.c_str());
    return absl::UnavailableError(err);
  }
  auto body = common::json::Encode(resp, /*omitEmpty=*/false);
  blog::INFOF("[grpc][MineHeartbeatAlive] response from hbs %s,body: %s", addr.c_str(),
              body.ok() ? body->c_str() : "{}");
  return resp;
}

}  // namespace agent::grpc
