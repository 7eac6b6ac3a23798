// A transfer and heartbeat service on loopback that records what it receives and answers as it
// is told: Total = values received, Invalid and Latency as set, or a failure on demand (an error
// status, a reply later than the caller's deadline, refusing the first k calls, going down and
// coming back on the same port).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "grpcpp/grpcpp.h"
#include "message/proto3/orvex3/orvex3.grpc.pb.h"

namespace brantle::utils::zookeeper {
class ZkConn;
}

namespace tools::transfer_sink {

struct Behaviour {
  grpc::StatusCode errorCode = grpc::StatusCode::OK;  // not OK: every call fails with it
  std::string errorMessage = "told to fail";
  int64_t invalid = 0;                 // Invalid of every transfer answer
  int64_t latency = 0;                 // Latency of every transfer answer
  std::chrono::milliseconds delay{0};  // wait before answering
  int refuseFirst = 0;                 // the next k calls fail with UNAVAILABLE
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;                          // 0: any free port, kept across Stop/Start
  orvex3::AgentPluginsResponse plugins;  // the MinePlugins answer (guarded by mu_ once started)
  orvex3::KernelLogConfResponse klog;    // the KernelLogConf answer (guarded by mu_ once started)
  FILE* record = nullptr;                // JSON lines of every request, when set
  bool keepRequests = true;              // false: count values only (benchmarks)
};

class TransferSink {
 public:
  explicit TransferSink(Options opts = {});
  ~TransferSink();
  TransferSink(const TransferSink&) = delete;
  TransferSink& operator=(const TransferSink&) = delete;

  // Starts serving; returns false when the port cannot be bound.
  bool Start();
  // Stops serving (calls in progress are cut off); Start serves again on the same port.
  void Stop();
  int port() const { return port_; }
  std::string Address() const { return opts_.host + ":" + std::to_string(port_); }

  void SetBehaviour(const Behaviour& b);
  // Replaces the MinePlugins and KernelLogConf answers.
  void SetPlugins(const orvex3::AgentPluginsResponse& r);
  void SetKlog(const orvex3::KernelLogConfResponse& r);

  // Registers this server in ZooKeeper: an ephemeral child "host:port" of servicePath holding
  // its NameNodeContent. The session lives as long as the sink (or until Unregister).
  absl::Status Register(const std::string& zkConnect, const std::string& servicePath);
  void Unregister();

  std::vector<orvex3::TransferRequest> Updates();
  std::vector<orvex3::TransferStringRequest> StringUpdates();
  std::vector<orvex3::HeartbeatAliveRequest> Heartbeats();
  std::vector<orvex3::AgentHeartbeatRequest> PluginRequests();
  // Numeric values received, over every Update call.
  int64_t ValuesReceived();
  int64_t Calls();
  // Waits until pred holds over the values received so far.
  bool WaitForValues(int64_t n, std::chrono::milliseconds timeout);
  bool WaitForHeartbeats(size_t n, std::chrono::milliseconds timeout);
  void Clear();

 private:
  class TransferImpl;
  class HeartbeatImpl;
  // Applies the behaviour shared by every call; returns the status to answer with.
  grpc::Status admit(grpc::ServerContext* ctx);
  void record(const char* method, const std::string& json);
  // Records a transfer request in store and answers it. REQUIRES: mu_ not held.
  template <class Req, class Resp>
  grpc::Status answerTransfer(grpc::ServerContext* ctx, const char* method, const Req& req,
                              Resp* resp, std::vector<Req>& store);

  Options opts_;
  int port_ = 0;
  std::unique_ptr<TransferImpl> transfer_;
  std::unique_ptr<HeartbeatImpl> heartbeat_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<brantle::utils::zookeeper::ZkConn> zk_;

  std::mutex mu_;
  std::condition_variable changed_;
  Behaviour behaviour_;                                    // guarded by mu_
  std::vector<orvex3::TransferRequest> updates_;           // guarded by mu_
  std::vector<orvex3::TransferStringRequest> strings_;     // guarded by mu_
  std::vector<orvex3::HeartbeatAliveRequest> beats_;       // guarded by mu_
  std::vector<orvex3::AgentHeartbeatRequest> pluginReqs_;  // guarded by mu_
  int64_t values_ = 0;                                     // guarded by mu_
  int64_t calls_ = 0;                                      // guarded by mu_
};

}  // namespace tools::transfer_sink
