/*
 * Runs an in-process gRPC server that takes in transfer and heartbeat calls, keeps them for a test
 * to inspect, and answers or fails them as configured. The two service classes are thin adapters
 * holding a pointer to the sink. Their handlers pass admit first, which counts the call and may
 * refuse, delay or fail it, and only an admitted request is stored and answered. One mutex, mu_,
 * guards the stored requests, counters and settings shared by handler threads and the test, and
 * changed_ wakes waiting callers. With port 0, Start must succeed before Address or Register gives
 * a usable port.
 */
#include "tools/transfer_sink/sink.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "brantle/message/proto/navo/navo.55000.56000.pb.h"
#include "brantle/utils/zookeeper/zookeeper.h"
#include "message/proto3/orvex3/json.h"

namespace tools::transfer_sink {

namespace pj = message::proto3::orvex3;

namespace {

template <class Req>
std::string recordJson(const Req& req) {
  auto json = pj::ToJson(req);
  // A failed conversion yields the JSON literal null, so the line built by record stays valid
  // JSON.
  return json.ok() ? *json : "null";
}

// JSON has no NaN or infinity, and a batch holding one must still be recorded: such a value
// is written as the text "NaN", "+Inf" or "-Inf" (after the value's other fields), the rest
// of the batch as usual.
template <>
std::string recordJson(const orvex3::TransferRequest& req) {
  auto whole = pj::ToJson(req);
  // The slow path below runs only when the whole conversion fails.
  if (whole.ok()) return *whole;
  orvex3::TransferRequest head = req;
  head.clear_metricvalues();
  std::string out = *pj::ToJson(head);  // no double left: cannot fail
  // Drops the closing brace so that another field can be appended. An empty head gives "{}", which
  // becomes "{" with size 1 and needs no comma; a longer one does.
  out.pop_back();
  if (out.size() > 1) out += ",";
  out += "\"MetricValues\":[";
  for (int i = 0; i < req.metricvalues_size(); ++i) {
    const auto& v = req.metricvalues(i);
    if (i > 0) out += ",";
    if (std::isfinite(v.value())) {
      out += *pj::ToJson(v);
      continue;
    }
    // Same splice as for the head: convert the value without its number, reopen the object, then
    // append the number as text.
    auto rest = v;
    rest.clear_value();
    std::string obj = *pj::ToJson(rest);
    obj.pop_back();
    if (obj.size() > 1) obj += ",";
    // NaN is tested first because NaN > 0 is false and would otherwise be written as "-Inf".
    const char* text = std::isnan(v.value()) ? "NaN" : v.value() > 0 ? "+Inf" : "-Inf";
    out += obj + "\"Value\":\"" + text + "\"}";
  }
  out += "]}";
  return out;
}

}  // namespace

class TransferSink::TransferImpl final : public orvex3::Transfer::Service {
 public:
  explicit TransferImpl(TransferSink* sink) : sink_(sink) {}

  grpc::Status Update(grpc::ServerContext* ctx, const orvex3::TransferRequest* req,
                      orvex3::TransferResponse* resp) override {
    return sink_->answerTransfer(ctx, "Update", *req, resp, sink_->updates_);
  }

  grpc::Status StringUpdate(grpc::ServerContext* ctx, const orvex3::TransferStringRequest* req,
                            orvex3::TransferStringResponse* resp) override {
    return sink_->answerTransfer(ctx, "StringUpdate", *req, resp, sink_->strings_);
  }

 private:
  TransferSink* sink_;
};

class TransferSink::HeartbeatImpl final : public orvex3::HeartBeater::Service {
 public:
  explicit HeartbeatImpl(TransferSink* sink) : sink_(sink) {}

  grpc::Status HeartbeatAlive(grpc::ServerContext* ctx, const orvex3::HeartbeatAliveRequest* req,
                              orvex3::HeartbeatAliveResponse* resp) override {
    grpc::Status st = sink_->admit(ctx);
    if (!st.ok()) return st;
    // Must come before the lock, since record takes mu_ itself and std::mutex is not recursive. It
    // also means a caller woken by WaitForHeartbeats finds the line already written.
    sink_->record("HeartbeatAlive", recordJson(*req));
    std::lock_guard<std::mutex> lock(sink_->mu_);
    // Stored whatever keepRequests says, because WaitForHeartbeats goes by the size of this list.
    sink_->beats_.push_back(*req);
    sink_->changed_.notify_all();
    resp->set_ip(req->ip());
    resp->set_count(req->count());
    resp->set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
    return grpc::Status::OK;
  }

  grpc::Status KernelLogConf(grpc::ServerContext* ctx, const orvex3::KernelLogConfRequest* req,
                             orvex3::KernelLogConfResponse* resp) override {
    grpc::Status st = sink_->admit(ctx);
    if (!st.ok()) return st;
    {
      std::lock_guard<std::mutex> lock(sink_->mu_);
      *resp = sink_->opts_.klog;
    }
    // Set after the copy, which would otherwise overwrite it with the configured answer's session
    // id.
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status MinePlugins(grpc::ServerContext* ctx, const orvex3::AgentHeartbeatRequest* req,
                           orvex3::AgentPluginsResponse* resp) override {
    grpc::Status st = sink_->admit(ctx);
    if (!st.ok()) return st;
    {
      std::lock_guard<std::mutex> lock(sink_->mu_);
      *resp = sink_->opts_.plugins;
      sink_->pluginReqs_.push_back(*req);
    }
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

 private:
  TransferSink* sink_;
};

TransferSink::TransferSink(Options opts)
    : opts_(std::move(opts)),
      port_(opts_.port),
      transfer_(std::make_unique<TransferImpl>(this)),
      heartbeat_(std::make_unique<HeartbeatImpl>(this)) {}

TransferSink::~TransferSink() {
  // Leaves ZooKeeper before the server goes down, so that clients are not pointed at a closed
  // port.
  Unregister();
  Stop();
}

absl::Status TransferSink::Register(const std::string& zkConnect, const std::string& servicePath) {
  // An open session is reused, so zkConnect matters only on the first call or after Unregister.
  if (!zk_) {
    auto conn = brantle::utils::zookeeper::ZkConn::Open(zkConnect);
    if (!conn.ok()) return conn.status();
    zk_ = *conn;
  }
  nimbra::navo::NameNodeContent n;
  n.set_ip(opts_.host);
  n.set_port(static_cast<uint32_t>(port_));
  return zk_->Create(servicePath + "/" + Address(), n.SerializeAsString(), /*ephemeral=*/true);
}

void TransferSink::Unregister() {
  // Ephemeral nodes vanish with their session, so no explicit delete is needed.
  if (zk_) zk_->Close();
  zk_.reset();
}

bool TransferSink::Start() {
  if (server_) return true;
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(opts_.host + ":" + std::to_string(port_),
                           grpc::InsecureServerCredentials(), &selected);
  builder.RegisterService(transfer_.get());
  builder.RegisterService(heartbeat_.get());
  server_ = builder.BuildAndStart();
  // selected stays 0 when the port could not be bound.
  if (!server_ || selected == 0) {
    server_.reset();
    return false;
  }
  // Remembers the real port for the next Start: with port 0 and 41234 chosen, a restart asks for
  // 41234 again.
  port_ = selected;
  return true;
}

void TransferSink::Stop() {
  if (!server_) return;
  // A deadline of now cancels running calls at once; a handler sleeping in admit notices at its
  // next 5 ms step. Wait then returns once the shutdown is complete.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

void TransferSink::SetPlugins(const orvex3::AgentPluginsResponse& r) {
  std::lock_guard<std::mutex> lock(mu_);
  opts_.plugins = r;
}

void TransferSink::SetKlog(const orvex3::KernelLogConfResponse& r) {
  std::lock_guard<std::mutex> lock(mu_);
  opts_.klog = r;
}

std::vector<orvex3::AgentHeartbeatRequest> TransferSink::PluginRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  return pluginReqs_;
}

void TransferSink::SetBehaviour(const Behaviour& b) {
  std::lock_guard<std::mutex> lock(mu_);
  behaviour_ = b;
}

// Shared by Update and StringUpdate. The store is passed by reference without the lock and touched
// only once mu_ is held here.
template <class Req, class Resp>
grpc::Status TransferSink::answerTransfer(grpc::ServerContext* ctx, const char* method,
                                          const Req& req, Resp* resp, std::vector<Req>& store) {
  grpc::Status st = admit(ctx);
  if (!st.ok()) return st;
  // Checked here as well as in record, to spare the JSON conversion when nothing is recorded.
  if (opts_.record != nullptr) record(method, recordJson(req));
  std::lock_guard<std::mutex> lock(mu_);
  if (opts_.keepRequests) store.push_back(req);
  // Only numeric batches count, so string updates never satisfy WaitForValues. Counting does not
  // depend on keepRequests.
  if constexpr (std::is_same_v<Req, orvex3::TransferRequest>) values_ += req.metricvalues_size();
  changed_.notify_all();
  resp->set_total(req.metricvalues_size());
  resp->set_invalid(behaviour_.invalid);
  resp->set_latency(behaviour_.latency);
  resp->set_message("ok");
  resp->set_sessionid(req.sessionid());
  return grpc::Status::OK;
}

grpc::Status TransferSink::admit(grpc::ServerContext* ctx) {
  Behaviour b;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_++;
    // The copy lets the delay run without mu_, so other calls proceed meanwhile. A later
    // SetBehaviour does not alter this call's delay or error, but answerTransfer reads invalid and
    // latency afresh.
    b = behaviour_;
    // Refusal comes before the delay and the error. With refuseFirst = 2, two calls fail at once,
    // and the third goes on to the checks below. Refused calls still count in calls_.
    if (behaviour_.refuseFirst > 0) {
      behaviour_.refuseFirst--;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused by the test service");
    }
  }
  if (b.delay.count() > 0) {
    // Sleep in small steps so that a cancelled call (the caller's deadline) ends early.
    auto until = std::chrono::steady_clock::now() + b.delay;
    while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The caller has gone: like a black hole, the request is not taken in.
    if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "the caller has gone");
  }
  // Tested after the delay, so a slow failure can be had by setting both.
  if (b.errorCode != grpc::StatusCode::OK) return grpc::Status(b.errorCode, b.errorMessage);
  return grpc::Status::OK;
}

// Callers must not hold mu_. The json text is inserted unescaped, so it must already be valid
// JSON.
void TransferSink::record(const char* method, const std::string& json) {
  if (opts_.record == nullptr) return;
  std::string line = std::string("{\"method\":\"") + method + "\",\"request\":" + json + "}\n";
  // Holding mu_ during the write keeps lines from concurrent calls whole.
  std::lock_guard<std::mutex> lock(mu_);
  std::fwrite(line.data(), 1, line.size(), opts_.record);
  std::fflush(opts_.record);
}

// Returns a copy, so the caller can read it while further calls arrive.
std::vector<orvex3::TransferRequest> TransferSink::Updates() {
  std::lock_guard<std::mutex> lock(mu_);
  return updates_;
}

std::vector<orvex3::TransferStringRequest> TransferSink::StringUpdates() {
  std::lock_guard<std::mutex> lock(mu_);
  return strings_;
}

std::vector<orvex3::HeartbeatAliveRequest> TransferSink::Heartbeats() {
  std::lock_guard<std::mutex> lock(mu_);
  return beats_;
}

int64_t TransferSink::ValuesReceived() {
  std::lock_guard<std::mutex> lock(mu_);
  return values_;
}

int64_t TransferSink::Calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// Returns at once if the count is already reached, and false on timeout. Counts grow by whole
// batches: waiting for 5 with batches of 3 and 4 ends at 7. The wait releases mu_ so that handlers
// can add values.
bool TransferSink::WaitForValues(int64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return values_ >= n; });
}

bool TransferSink::WaitForHeartbeats(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Transfers signal changed_ too, so the predicate is checked again on each wake-up.
  return changed_.wait_for(lock, timeout, [&] { return beats_.size() >= n; });
}

// Counters restart with the lists, so later waits count from zero. The behaviour stays, including
// any refusals left.
void TransferSink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  updates_.clear();
  strings_.clear();
  beats_.clear();
  values_ = 0;
  calls_ = 0;
}

}  // namespace tools::transfer_sink
