/*
 * Sends metric batches to the transfer servers, both the agent's own and those pushed by third
 * parties. Every call runs through callTransfer, which resolves an address, gets a pooled or
 * one-shot connection, repairs the text fields, logs and makes the call under the transfer
 * timeout. The agent's own values are lent to the request by swapping and come back to the caller
 * when the call ends, while third-party requests are sent as they are and their outcome is turned
 * into a result map. Counters shared by the whole process record successes, latencies and invalid
 * points.
 */
#include "agent/grpc/transfer.h"

#include <uuid/uuid.h>

#include <functional>
#include <optional>
#include <type_traits>

#include "agent/config/config.h"
#include "agent/funcs/prometheus.h"
#include "agent/grpc/h2_conn.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/status_text.h"
#include "brantle/log/log.h"
#include "brantle/utils/nameservice/nameservice.h"
#include "common/text/excerpt.h"
#include "common/text/utf8.h"
#include "common/thread/thread.h"
#include "common/time/saturate.h"
#include "google/protobuf/io/coded_stream.h"
#include "message/proto3/orvex3/json.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace agent::grpc {

namespace {

namespace blog = brantle::log;
namespace pj = message::proto3::orvex3;

const char* kNoTransferAddr = "get transfer addr from zk failed";
const char* kNoGrayAddr = "get UpdateGary addr from zk failed";

std::optional<std::string> instanceAddr(const std::string& shortName) {
  auto inst = brantle::utils::nameservice::GetInstance(shortName);
  if (!inst) return std::nullopt;
  return inst->first + ":" + std::to_string(inst->second);
}

std::optional<std::string> transferAddr() {
  // A configured address wins and skips the name service. The gray service does not come through
  // here, so this setting has no effect on it.
  std::string fixed = config::Config()->transfer.addr;
  if (!fixed.empty()) return fixed;
  return instanceAddr("transferns");
}

template <class Resp>
std::string responseJson(const Resp& r) {
  auto s = common::json::Encode(r, /*omitEmpty=*/false);
  return s.ok() ? *s : "{}";
}

// Fills SessionId, Ip and the agent's token, and lends value to the request.
template <class Req, class Values>
class LentRequest {
 public:
  explicit LentRequest(Values& value) : value_(value) {
    auto cfg = config::Config();
    req_.set_sessionid(NewSessionId());
    req_.set_ip(cfg->ip);
    req_.set_token(cfg->transfer.token);
    // Swapping avoids copying the batch. Until the destructor swaps back, the caller's container
    // holds the request's empty list, so its size must be read from req() meanwhile.
    req_.mutable_metricvalues()->Swap(&value_);
  }
  // Runs on every return, so after a failed call the caller has its values again and can retry.
  // UTF-8 repairs made during the call stay in them.
  ~LentRequest() { req_.mutable_metricvalues()->Swap(&value_); }
  Req& req() { return req_; }

 private:
  // The caller's container; it must outlive this object, since the destructor writes to it.
  Values& value_;
  Req req_;
};

// Request lines carry the first few KiB of the request: a pushed request may be of any size.
std::string requestLog(const ::orvex3::TransferRequest& req) {
  return pj::LogTextExcerpt(req, common::text::kLogExcerptBytes);
}

// Builds the JSON piece by piece: after each value the buffer is handed to the excerpt and
// cleared, so it does not grow with the batch. The writer keeps its own nesting state, so commas
// and brackets stay correct across the clears. The token is left out of the line.
std::string requestLog(const ::orvex3::TransferStringRequest& req) {
  common::text::ExcerptBuilder excerpt;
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
    excerpt.Append(std::string_view(sb.GetString(), sb.GetSize()));
    sb.Clear();
  }
  w.EndArray();
  w.EndObject();
  excerpt.Append(std::string_view(sb.GetString(), sb.GetSize()));
  return std::move(excerpt).Finish();
}

// Repairs one text field in place; 1 when it had to.
template <class Mutable>
int64_t repairField(const std::string& text, Mutable mut) {
  if (common::text::IsValidUtf8(text)) return 0;  // mut() would allocate an empty field
  common::text::RepairUtf8(*mut());
  return 1;
}

int64_t repairValue(MetricValue& v) {
  // Joined with + so that each field is visited; a short-circuiting || would stop at the first
  // repaired one.
  return repairField(v.metric(), [&] { return v.mutable_metric(); }) +
         repairField(v.endpoint(), [&] { return v.mutable_endpoint(); }) +
         repairField(v.tags(), [&] { return v.mutable_tags(); }) +
         repairField(v.metrictype(), [&] { return v.mutable_metrictype(); });
}

int64_t repairValue(::orvex3::TransferStringRequest_MetricValue& v) {
  return repairField(v.metric(), [&] { return v.mutable_metric(); }) +
         repairField(v.endpoint(), [&] { return v.mutable_endpoint(); }) +
         repairField(v.tags(), [&] { return v.mutable_tags(); }) +
         repairField(v.value(), [&] { return v.mutable_value(); });
}

template <class Values>
int64_t repairValues(Values& values) {
  int64_t n = 0;
  for (auto& v : values) n += repairValue(v);
  return n;
}

template <class Req>
int64_t repairRequest(Req& req) {
  // proto3 requires string fields to be valid UTF-8, and a receiver may reject the whole message
  // over one bad field, so the envelope's fields are repaired along with the values.
  return repairField(req.sessionid(), [&] { return req.mutable_sessionid(); }) +
         repairField(req.ip(), [&] { return req.mutable_ip(); }) +
         repairField(req.token(), [&] { return req.mutable_token(); }) +
         repairValues(*req.mutable_metricvalues());
}

void countRepaired(int64_t n, const char* who) {
  // The usual case of nothing to repair leaves the counter alone and writes no log line.
  if (n == 0) return;
  TransferStatistics().InvalidUtf8Fields += n;
  blog::WARNF("%s %lld text fields were not valid UTF-8: sent with U+FFFD for the bad bytes\n", who,
              static_cast<long long>(n));
}

// Where one kind of call goes and how it logs.
struct Site {
  const char* prefix;     // "[grpc][Update]"
  bool gray;              // the gray service, found by the name service alone
  bool pooled;            // through GGrpcCache rather than a one-shot channel
  bool colonAfterNoAddr;  // the no-address line ends in ':'
};

// How far a call got.
enum class Stage { kNoAddr, kNoConn, kNotSent, kFailed, kDone };

// status is OK exactly when stage is kDone; the earlier stages carry the reason for stopping.
struct Outcome {
  Stage stage;
  absl::Status status;
};

// The one path of every transfer call: resolve the address, connect, let beforeCall refuse,
// log the request, call with the transfer deadline, log the outcome.
template <class Req, class Resp>
Outcome callTransfer(const Site& site, Req& req, Resp* resp, bool logBody,
                     const std::function<absl::Status()>& beforeCall = nullptr) {
  auto resolved = site.gray ? instanceAddr("transfergray") : transferAddr();
  if (!resolved) {
    blog::ERROR(std::string(site.prefix) + " get transfer addr from zk failed" +
                (site.colonAfterNoAddr ? ":" : ""));
    return {Stage::kNoAddr, absl::UnavailableError(site.gray ? kNoGrayAddr : kNoTransferAddr)};
  }
  std::string addr = *resolved;
  ConnLease lease;  // a pooled connection goes back when the call ends, on every path
  std::unique_ptr<H2Conn> oneShot;
  // Does not own the connection: either lease or oneShot does, and both live until this function
  // returns.
  H2Conn* conn = nullptr;
  if (site.pooled) {
    auto got = GGrpcCache().GetOneConn(*resolved);
    if (!got.ok()) {
      blog::ERRORF("%s connect to transfer failed, add:%s, error:%s\n", site.prefix,
                   resolved->c_str(), std::string(got.status().message()).c_str());
      return {Stage::kNoConn, got.status()};
    }
    // The pool may hand out an idle connection to another server than the one resolved; from here
    // on the log lines name the server really called.
    if (!got->existedAddr.empty()) addr = got->existedAddr;
    if (got->isNewCreated) {
      funcs::SetTransferConnCreate(++PoolStatistics().TransferCreateGrpcConnections);
    }
    // Must be read before the next line moves the lease out of got. The H2Conn itself does not
    // move, so the pointer stays good.
    conn = got->conn->C.get();
    lease = std::move(got->conn);
  } else {
    auto dialled = H2Conn::Dial(addr);
    // Dialling opens no socket, so this catches only a malformed address. A server that cannot be
    // reached shows up later as kFailed.
    if (!dialled.ok()) {
      blog::ERRORF("%s connection to transfer %s failed: %s", site.prefix, addr.c_str(),
                   std::string(dialled.status().message()).c_str());
      return {Stage::kNoConn, dialled.status()};
    }
    oneShot = *std::move(dialled);
    conn = oneShot.get();
  }
  // Runs before the repair and the logging, so that whatever it fills into the request is covered
  // by both. A refusal still gives a pooled connection back through the lease.
  if (beforeCall) {
    if (absl::Status s = beforeCall(); !s.ok()) return {Stage::kNotSent, s};
  }
  countRepaired(repairRequest(req), site.prefix);
  // Callers pass logBody as false for retries, which keeps the same batch from being logged again
  // at each attempt.
  if (logBody && blog::LevelEnabled(blog::kLevelInfo)) {
    blog::INFOF("%s request to transfer: %s,body: %s", site.prefix, addr.c_str(),
                requestLog(req).c_str());
  }
  // Saturated: a configured 2^63-1 s would wrap the deadline into the past.
  const auto timeout = common::time::SaturatingSeconds(TransferTimeout().count());
  const auto deadline = common::time::SaturatingAdd(std::chrono::system_clock::now(), timeout);
  absl::Status st;
  // The request type picks the method at compile time, because the response type has to match it.
  if constexpr (std::is_same_v<Req, ::orvex3::TransferRequest>) {
    st = UnaryCall(*conn, "/orvex3.Transfer/Update", req, resp, deadline);
  } else {
    st = UnaryCall(*conn, "/orvex3.Transfer/StringUpdate", req, resp, deadline);
  }
  if (!st.ok()) {
    std::string err = StatusText(st);
    blog::ERRORF("%s sender to transfer: %s failed: %s", site.prefix, addr.c_str(), err.c_str());
    // Keeps the original code, so callers can tell a timeout from a refusal, and puts the full
    // status text in the message.
    return {Stage::kFailed, absl::Status(st.code(), err)};
  }
  if (blog::LevelEnabled(blog::kLevelInfo)) {
    blog::INFOF("%s response from transfer: %s,body: %s", site.prefix, addr.c_str(),
                responseJson(*resp).c_str());
  }
  return {Stage::kDone, absl::OkStatus()};
}

// Pointers to members let one upload function update either the normal or the gray set of
// counters.
struct UploadTarget {
  Site site;
  std::atomic<int64_t> TransferStats::*success;
  std::atomic<int64_t> TransferStats::*current;
  std::atomic<int64_t> TransferStats::*max;
  std::atomic<int64_t> TransferStats::*invalidPoints;
};

std::string pointsText(int64_t total, int64_t invalid) {
  // Large enough for two 64-bit numbers: 26 characters of fixed text, at most 20 for each number
  // and the terminator make 67.
  char buf[96];
  std::snprintf(buf, sizeof buf, "points total:%lld,invalid num:%lld",
                static_cast<long long>(total), static_cast<long long>(invalid));
  return buf;
}

std::pair<absl::Status, UploadResult> upload(const UploadTarget& t, ::orvex3::TransferRequest& req,
                                             int retry) {
  const bool gray = t.site.gray;
  const int64_t n = req.metricvalues_size();
  UploadResult r;
  r["Total"] = n;
  // The two services report under different keys: the gray result has SessionID and no RetCode,
  // the normal one SessionId and a RetCode on failure.
  if (gray) {
    r["Invalid"] = int64_t{0};
    r["SessionID"] = req.sessionid();
  } else {
    r["Valid"] = int64_t{0};
    r["SessionId"] = req.sessionid();
  }
  // An empty request is answered here with OK, without resolving an address or connecting.
  if (n == 0) {
    if (!gray) {
      r["Message"] = std::string("empty point");
      r["RetCode"] = int64_t{110104};
    }
    return {absl::OkStatus(), r};
  }
  // Fills in only what the sender left blank. The token is the exception: the agent's own is not
  // substituted, so a request without one is refused before anything is sent.
  auto fillAndCheck = [&]() -> absl::Status {
    auto cfg = config::Config();
    if (req.ip().empty()) req.set_ip(cfg->ip);
    if (req.sessionid().empty()) req.set_sessionid(NewSessionId());
    if (req.token().empty()) {
      blog::ERROR(std::string(t.site.prefix) + " Third part request token is empty");
      return absl::InvalidArgumentError("Third part request token is empty");
    }
    return absl::OkStatus();
  };
  ::orvex3::TransferResponse resp;
  Outcome out = callTransfer(t.site, req, &resp, /*logBody=*/retry == 0, fillAndCheck);
  if (out.stage != Stage::kDone) {
    // Indexed by Stage, so the order must follow the enum: kNoAddr gives 110105 and kFailed
    // 110108. kDone has no entry and is excluded by the condition above.
    static constexpr int64_t kRetCodes[] = {110105, 110106, 110107, 110108};
    r["Message"] = out.stage == Stage::kNoAddr ? std::string(kNoTransferAddr)
                                               : std::string(out.status.message());
    if (!gray) r["RetCode"] = kRetCodes[static_cast<int>(out.stage)];
    return {out.status, r};
  }
  TransferStats& stats = TransferStatistics();
  // Counts all the points sent, before the answer's invalid count is looked at.
  stats.*t.success += n;
  (stats.*t.current).store(resp.latency());
  common::thread::StoreMax(stats.*t.max, resp.latency());
  if (resp.invalid() < 1) {
    r["Valid"] = n;
    return {absl::OkStatus(), r};
  }
  (stats.*t.invalidPoints).store(resp.invalid());
  // With every point invalid the upload counts as failed even though the call itself worked: 5
  // sent and 5 invalid gives FAILED_PRECONDITION.
  if (resp.invalid() == n) {
    std::string msg =
        gray ? pointsText(resp.total(), resp.invalid()) : pointsText(n, resp.invalid());
    r["Invalid"] = resp.invalid();
    r["Message"] = msg;
    if (!gray) r["RetCode"] = int64_t{110109};
    return {absl::FailedPreconditionError(msg), r};
  }
  // Part of the batch was accepted, which is still OK: 10 sent with 3 invalid gives Valid 7 and
  // Invalid 3, with the totals in Message.
  r["Valid"] = n - resp.invalid();
  r["Invalid"] = resp.invalid();
  r["Message"] = pointsText(resp.total(), resp.invalid());
  return {absl::OkStatus(), r};
}

class GrpcTransferClient final : public TransferClient {
 public:
  absl::Status Update(MetricValues& value, int retry) override {
    // The qualification is needed: inside the class a plain Update would mean this member, not the
    // free function.
    return grpc::Update(value, retry);
  }
  absl::Status UpdateGary(MetricValues& value) override { return grpc::UpdateGary(value); }
};

}  // namespace

// Loads the counters one by one while calls may still be changing them, so the values are not from
// a single instant. A counter added to the statistics has to be copied here as well.
TransferSnapshot TransferStats::Snapshot() const {
  TransferSnapshot s;
  s.TransferSuccessNum = TransferSuccessNum.load();
  s.TransferCurrentLatency = TransferCurrentLatency.load();
  s.TransferMaxLatency = TransferMaxLatency.load();
  s.ThirdPartSuccessNum = ThirdPartSuccessNum.load();
  s.ThirdPartCurrentLatency = ThirdPartCurrentLatency.load();
  s.ThirdPartMaxLatency = ThirdPartMaxLatency.load();
  s.ThirdPartInvalidPoints = ThirdPartInvalidPoints.load();
  s.ThirdPartGraySuccessNum = ThirdPartGraySuccessNum.load();
  s.ThirdPartGrayCurrentLatency = ThirdPartGrayCurrentLatency.load();
  s.ThirdPartGrayMaxLatency = ThirdPartGrayMaxLatency.load();
  s.ThirdPartGrayInvalidPoints = ThirdPartGrayInvalidPoints.load();
  s.TransferRetryNum = TransferRetryNum.load();
  s.TransferGrayRetryNum = TransferGrayRetryNum.load();
  s.InvalidUtf8Fields = InvalidUtf8Fields.load();
  return s;
}

TransferStats& TransferStatistics() {
  // Never deleted, so calls that are still running at process exit can update it.
  static auto* s = new TransferStats();
  return *s;
}

std::chrono::seconds TransferTimeout() {
  return std::chrono::seconds(config::ReaderDefault(
      "transfer.timeout", config::Config()->transfer.timeout, 1, kDefaultTransferTimeout));
}

size_t ValueWireBytes(const MetricValue& v) {
  const size_t n = v.ByteSizeLong();
  // The tag takes one byte for field numbers up to 15. A value of 200 bytes needs a two-byte
  // length and so adds 1 + 2 + 200 = 203 to the request.
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(n) + n;  // tag, length, value
}

size_t RequestEnvelopeBytes() {
  auto cfg = config::Config();
  ::orvex3::TransferRequest r;
  // Stands in for a real session id: only the length matters for the size, and a UUID's text form
  // always has 36 characters. Adding ValueWireBytes for each value gives the size of the whole
  // request.
  r.set_sessionid(std::string(36, '0'));
  r.set_ip(cfg->ip);
  r.set_token(cfg->transfer.token);
  return r.ByteSizeLong();
}

int64_t MakeValidUtf8(MetricValues& values, const char* who) {
  // U+FFFD takes three bytes in UTF-8, so a repaired text can grow; sizes measured with
  // ValueWireBytes hold only if taken after this. Values already repaired count as 0 when they are
  // checked again at sending.
  int64_t n = repairValues(values);
  countRepaired(n, who);
  return n;
}

std::string NewSessionId() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of UUID text and the terminating NUL.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

absl::Status Update(MetricValues& value, int retry) {
  static constexpr Site kSite{"[grpc][Update]", /*gray=*/false, /*pooled=*/true,
                              /*colonAfterNoAddr=*/true};
  // Nothing to send counts as success, and no connection is taken from the pool.
  if (value.empty()) return absl::OkStatus();
  LentRequest<::orvex3::TransferRequest, MetricValues> lent(value);
  ::orvex3::TransferResponse resp;
  Outcome out = callTransfer(kSite, lent.req(), &resp, /*logBody=*/retry == 0);
  if (out.stage != Stage::kDone) return out.status;
  TransferStats& stats = TransferStatistics();
  // Read from the request, because value itself is empty until lent is destroyed.
  stats.TransferSuccessNum += lent.req().metricvalues_size();
  stats.TransferCurrentLatency.store(resp.latency());
  common::thread::StoreMax(stats.TransferMaxLatency, resp.latency());
  return absl::OkStatus();
}

absl::Status UpdateGary(MetricValues& value) {
  static constexpr Site kSite{"[grpc][UpdateGary]", /*gray=*/true, /*pooled=*/false,
                              /*colonAfterNoAddr=*/true};
  LentRequest<::orvex3::TransferRequest, MetricValues> lent(value);
  ::orvex3::TransferResponse resp;
  // The status is worked out before lent is destroyed and hands the values back. No success or
  // latency counters are kept for this call.
  return callTransfer(kSite, lent.req(), &resp, /*logBody=*/true).status;
}

absl::Status StringUpdate(StringValues& value) {
  static constexpr Site kSite{"[grpc][StringUpdate]", /*gray=*/false, /*pooled=*/false,
                              /*colonAfterNoAddr=*/true};
  // Same lending as for the numeric values; the different request type is what leads callTransfer
  // to the StringUpdate method.
  LentRequest<::orvex3::TransferStringRequest, StringValues> lent(value);
  ::orvex3::TransferStringResponse resp;
  return callTransfer(kSite, lent.req(), &resp, /*logBody=*/true).status;
}

std::pair<absl::Status, UploadResult> ThirdPartUpload(::orvex3::TransferRequest& req, int retry) {
  // Built once on first use. It holds only constants and pointers to members, so concurrent
  // uploads can share it.
  static const UploadTarget target{
      {"[grpc][ThirdPartUpdate]", /*gray=*/false, /*pooled=*/false, /*colonAfterNoAddr=*/true},
      &TransferStats::ThirdPartSuccessNum,
      &TransferStats::ThirdPartCurrentLatency,
      &TransferStats::ThirdPartMaxLatency,
      &TransferStats::ThirdPartInvalidPoints};
  return upload(target, req, retry);
}

std::pair<absl::Status, UploadResult> ThirdPartGaryUpload(::orvex3::TransferRequest& req,
                                                          int retry) {
  // The gray counterpart: its address comes from the name service alone, and it has counters of
  // its own, so gray traffic does not alter the normal figures.
  static const UploadTarget target{{"[grpc][ThirdPartGaryUpload]", /*gray=*/true, /*pooled=*/false,
                                    /*colonAfterNoAddr=*/false},
                                   &TransferStats::ThirdPartGraySuccessNum,
                                   &TransferStats::ThirdPartGrayCurrentLatency,
                                   &TransferStats::ThirdPartGrayMaxLatency,
                                   &TransferStats::ThirdPartGrayInvalidPoints};
  return upload(target, req, retry);
}

TransferClient& DefaultTransferClient() {
  static auto* c = new GrpcTransferClient();
  return *c;
}

}  // namespace agent::grpc
