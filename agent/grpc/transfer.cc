#include "agent/grpc/transfer.h"

#include <uuid/uuid.h>

#include <mutex>
#include <optional>

#include "agent/config/config.h"
#include "agent/funcs/prometheus.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/status_text.h"
#include "brantle/log/log.h"
#include "brantle/utils/nameservice/nameservice.h"
#include "message/proto3/orvex3/json.h"
#include "message/proto3/orvex3/orvex3.grpc.pb.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace agent::grpc {

std::atomic<int64_t> TransferSuccessNum{0};
std::atomic<int64_t> TransferCurrentLatency{0};
std::atomic<int64_t> TransferMaxLatency{0};
std::atomic<int64_t> ThirdPartSuccessNum{0};
std::atomic<int64_t> ThirdPartCurrentLatency{0};
std::atomic<int64_t> ThirdPartMaxLatency{0};
std::atomic<int64_t> ThirdPartInvalidPoints{0};
std::atomic<int64_t> ThirdPartGraySuccessNum{0};
std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
std::atomic<int64_t> TransferRetryNum{0};
std::atomic<int64_t> TransferGrayRetryNum{0};

namespace {

namespace blog = brantle::log;
namespace pj = message::proto3::orvex3;

const char* kNoTransferAddr = "get transfer addr from zk failed";
const char* kNoGrayAddr = "get UpdateGary addr from zk failed";

void raiseMax(std::atomic<int64_t>& max, int64_t v) {
  // Read then conditional store: two racing raises may keep the smaller, which is accepted.
  if (v > max.load()) max.store(v);
}

std::optional<std::string> instanceAddr(const std::string& shortName) {
  auto inst = brantle::utils::nameservice::GetInstance(shortName);
  if (!inst) return std::nullopt;
  return inst->first + ":" + std::to_string(inst->second);
}

std::optional<std::string> transferAddr() {
  std::string fixed = config::Config()->transfer.addr;
  if (!fixed.empty()) return fixed;
  return instanceAddr("transferns");
}

std::string statusText(const ::grpc::Status& s) { return StatusText(s); }

template <class Resp>
std::string responseJson(const Resp& r) {
  auto s = common::json::Encode(r, /*omitEmpty=*/false);
  return s.ok() ? *s : "{}";
}

::grpc::Status callUpdate(const std::shared_ptr<::grpc::Channel>& ch,
                          const ::orvex3::TransferRequest& req, ::orvex3::TransferResponse* resp) {
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + TransferTimeout());
  return ::orvex3::Transfer::NewStub(ch)->Update(&ctx, req, resp);
}

// Fills SessionId, Ip and the agent's token, and lends value to the request.
class LentRequest {
 public:
  explicit LentRequest(MetricValues& value) : value_(value) {
    auto cfg = config::Config();
    req_.set_sessionid(NewSessionId());
    req_.set_ip(cfg->ip);
    req_.set_token(cfg->transfer.token);
    req_.mutable_metricvalues()->Swap(&value_);
  }
  ~LentRequest() { req_.mutable_metricvalues()->Swap(&value_); }
  ::orvex3::TransferRequest& req() { return req_; }

 private:
  MetricValues& value_;
  ::orvex3::TransferRequest req_;
};

std::string stringRequestLog(const ::orvex3::TransferStringRequest& req) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("sessionid");
  w.String(req.sessionid().c_str());
  w.Key("ip");
  w.String(req.ip().c_str());
  w.Key("metricvalues");
  w.StartArray();
  for (const auto& v : req.metricvalues()) {
    w.StartObject();
    w.Key("metric");
    w.String(v.metric().c_str());
    w.Key("endpoint");
    w.String(v.endpoint().c_str());
    w.Key("tags");
    w.String(v.tags().c_str());
    w.Key("value");
    w.String(v.value().c_str());
    w.Key("timestamp");
    w.Int64(v.timestamp());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

struct UploadTarget {
  const char* prefix;      // "[grpc][ThirdPartUpdate]"
  bool gray;
  std::atomic<int64_t>* success;
  std::atomic<int64_t>* current;
  std::atomic<int64_t>* max;
  std::atomic<int64_t>* invalidPoints;
};

std::string pointsText(int64_t total, int64_t invalid) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "points total:%lld,invalid num:%lld",
                static_cast<long long>(total), static_cast<long long>(invalid));
  return buf;
}

std::pair<absl::Status, UploadResult> upload(const UploadTarget& t, ::orvex3::TransferRequest& req,
                                             int retry) {
  const int64_t n = req.metricvalues_size();
  UploadResult r;
  r["Total"] = n;
  if (t.gray) {
    r["Invalid"] = int64_t{0};
    r["SessionID"] = req.sessionid();
  } else {
    r["Valid"] = int64_t{0};
    r["SessionId"] = req.sessionid();
  }
  if (n == 0) {
    if (!t.gray) {
      r["Message"] = std::string("empty point");
      r["RetCode"] = int64_t{110104};
    }
    return {absl::OkStatus(), r};
  }
  auto addr = t.gray ? instanceAddr("transfergray") : transferAddr();
  if (!addr) {
    if (t.gray) {
      blog::ERROR(std::string(t.prefix) + " get transfer addr from zk failed");
    } else {
      blog::ERROR(std::string(t.prefix) + " get transfer addr from zk failed:");
      r["RetCode"] = int64_t{110105};
    }
    r["Message"] = std::string(kNoTransferAddr);
    return {absl::UnavailableError(t.gray ? kNoGrayAddr : kNoTransferAddr), r};
  }
  auto ch = Dial(*addr, /*pooled=*/false);
  if (!ch.ok()) {
    std::string err(ch.status().message());
    blog::ERRORF("%s connection to transfer %s failed: %s", t.prefix, addr->c_str(),
                 err.c_str());
    r["Message"] = err;
    if (!t.gray) r["RetCode"] = int64_t{110106};
    return {ch.status(), r};
  }
  auto cfg = config::Config();
  if (req.ip().empty()) req.set_ip(cfg->ip);
  if (req.sessionid().empty()) req.set_sessionid(NewSessionId());
  if (req.token().empty()) {
    blog::ERROR(std::string(t.prefix) + " Third part request token is empty");
    r["Message"] = std::string("Third part request token is empty");
    if (!t.gray) r["RetCode"] = int64_t{110107};
    return {absl::InvalidArgumentError("Third part request token is empty"), r};
  }
  if (retry == 0 && blog::LevelEnabled(blog::kLevelInfo)) {
    blog::INFOF("%s request to transfer: %s,body: %s", t.prefix, addr->c_str(),
                pj::LogText(req).c_str());
  }
  ::orvex3::TransferResponse resp;
  ::grpc::Status st = callUpdate(*ch, req, &resp);
  if (!st.ok()) {
    std::string err = statusText(st);
    blog::ERRORF("%s sender to transfer: %s failed: %s", t.prefix, addr->c_str(), err.c_str());
    r["Message"] = err;
    if (!t.gray) r["RetCode"] = int64_t{110108};
    return {absl::UnavailableError(err), r};
  }
  *t.success += n;
  t.current->store(resp.latency());
  raiseMax(*t.max, resp.latency());
  blog::INFOF("%s response from transfer: %s,body: %s", t.prefix, addr->c_str(),
              responseJson(resp).c_str());
  if (resp.invalid() < 1) {
    r["Valid"] = n;
    return {absl::OkStatus(), r};
  }
  t.invalidPoints->store(resp.invalid());
  if (resp.invalid() == n) {
    std::string msg = t.gray ? pointsText(resp.total(), resp.invalid())
                                : pointsText(n, resp.invalid());
    r["Invalid"] = resp.invalid();
    r["Message"] = msg;
    if (!t.gray) r["RetCode"] = int64_t{110109};
    return {absl::FailedPreconditionError(msg), r};
  }
  r["Valid"] = n - resp.invalid();
  r["Invalid"] = resp.invalid();
  r["Message"] = pointsText(resp.total(), resp.invalid());
  return {absl::OkStatus(), r};
}

}  // namespace

std::chrono::seconds TransferTimeout() {
  return std::chrono::seconds(config::ReaderDefault(
      "transfer.timeout", config::Config()->transfer.timeout, 1, kDefaultTransferTimeout));
}

std::string NewSessionId() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

absl::Status Update(MetricValues& value, int retry) {
  if (value.empty()) return absl::OkStatus();
  auto resolved = transferAddr();
  if (!resolved) {
    blog::ERROR("[grpc][Update] get transfer addr from zk failed:");
    return absl::UnavailableError(kNoTransferAddr);
  }
  auto got = GGrpcCache().GetOneConn(*resolved);
  if (!got.ok()) {
    blog::ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n",
                 resolved->c_str(), std::string(got.status().message()).c_str());
    return got.status();
  }
  const std::string addr = got->existedAddr.empty() ? *resolved : got->existedAddr;
  if (got->isNewCreated) {
    funcs::SetTransferConnCreate(++TransferCreateGrpcConnections);
  }
  LentRequest lent(value);
  if (retry == 0 && blog::LevelEnabled(blog::kLevelInfo)) {
    blog::INFOF("[grpc][Update] request to transfer: %s,body: %s", addr.c_str(),
                pj::LogText(lent.req()).c_str());
  }
  ::orvex3::TransferResponse resp;
  ::grpc::Status st = callUpdate(got->conn->C, lent.req(), &resp);
  if (!st.ok()) {
    std::string err = statusText(st);
    blog::ERRORF("[grpc][Update] sender to transfer: %s failed: %s", addr.c_str(), err.c_str());
    return absl::UnavailableError(err);
  }
  TransferSuccessNum += lent.req().metricvalues_size();
  TransferCurrentLatency.store(resp.latency());
  raiseMax(TransferMaxLatency, resp.latency());
  if (blog::LevelEnabled(blog::kLevelInfo)) {
    blog::INFOF("[grpc][Update] response from transfer: %s,body: %s", addr.c_str(),
                responseJson(resp).c_str());
  }
  return absl::OkStatus();
}

absl::Status UpdateGary(MetricValues& value) {
  auto addr = instanceAddr("transfergray");
  if (!addr) {
    blog::ERROR("[grpc][UpdateGary] get transfer addr from zk failed:");
    return absl::UnavailableError(kNoGrayAddr);
  }
  auto ch = Dial(*addr, /*pooled=*/false);
  if (!ch.ok()) {
    blog::ERRORF("[grpc][UpdateGary] connection to transfer %s failed: %s", addr->c_str(),
                 std::string(ch.status().message()).c_str());
    return ch.status();
  }
  LentRequest lent(value);
  if (blog::LevelEnabled(blog::kLevelInfo)) {
    blog::INFOF("[grpc][UpdateGary] request to transfer: %s,body: %s", addr->c_str(),
                pj::LogText(lent.req()).c_str());
  }
  ::orvex3::TransferResponse resp;
  ::grpc::Status st = callUpdate(*ch, lent.req(), &resp);
  if (!st.ok()) {
    std::string err = statusText(st);
    blog::ERRORF("[grpc][UpdateGary] sender to transfer: %s failed: %s", addr->c_str(),
                 err.c_str());
    return absl::UnavailableError(err);
  }
  blog::INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s", addr->c_str(),
              responseJson(resp).c_str());
  return absl::OkStatus();
}

absl::Status StringUpdate(StringValues& value) {
  auto addr = transferAddr();
  if (!addr) {
    blog::ERROR("[grpc][StringUpdate] get transfer addr from zk failed:");
    return absl::UnavailableError(kNoTransferAddr);
  }
  auto ch = Dial(*addr, /*pooled=*/false);
  if (!ch.ok()) {
    blog::ERRORF("[grpc][StringUpdate] connection to transfer %s failed: %s", addr->c_str(),
                 std::string(ch.status().message()).c_str());
    return ch.status();
  }
  auto cfg = config::Config();
  ::orvex3::TransferStringRequest req;
  req.set_sessionid(NewSessionId());
  req.set_ip(cfg->ip);
  req.set_token(cfg->transfer.token);
  req.mutable_metricvalues()->Swap(&value);
  if (blog::LevelEnabled(blog::kLevelInfo)) {
    blog::INFOF("[grpc][StringUpdate] request to transfer: %s,body: %s", addr->c_str(),
                stringRequestLog(req).c_str());
  }
  ::orvex3::TransferStringResponse resp;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + TransferTimeout());
  ::grpc::Status st = ::orvex3::Transfer::NewStub(*ch)->StringUpdate(&ctx, req, &resp);
  req.mutable_metricvalues()->Swap(&value);
  if (!st.ok()) {
    std::string err = statusText(st);
    blog::ERRORF("[grpc][StringUpdate] sender to transfer: %s failed: %s", addr->c_str(),
                 err.c_str());
    return absl::UnavailableError(err);
  }
  blog::INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", addr->c_str(),
              responseJson(resp).c_str());
  return absl::OkStatus();
}

std::pair<absl::Status, UploadResult> ThirdPartUpload(::orvex3::TransferRequest& req, int retry) {
  static const UploadTarget target{"[grpc][ThirdPartUpdate]", false, &ThirdPartSuccessNum,
                               &ThirdPartCurrentLatency, &ThirdPartMaxLatency,
                               &ThirdPartInvalidPoints};
  return upload(target, req, retry);
}

std::pair<absl::Status, UploadResult> ThirdPartGaryUpload(::orvex3::TransferRequest& req,
                                                          int retry) {
  static const UploadTarget target{"[grpc][ThirdPartGaryUpload]", true, &ThirdPartGraySuccessNum,
                               &ThirdPartGrayCurrentLatency, &ThirdPartGrayMaxLatency,
                               &ThirdPartGrayInvalidPoints};
  return upload(target, req, retry);
}

}  // namespace agent::grpc
