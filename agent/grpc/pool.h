// Pools of idle gRPC client connections per server address: GGrpcCache for the transfer
// servers, HbsGrpcCache for the heartbeat servers. A pooled connection is a socket and its
// HTTP/2 session (H2Conn): no thread and no timer, so an idle one costs nothing but its
// descriptor, and a steady stream of batches pays for no connection set-up.
//
// Threads: any thread may take and return connections. Each pool's map and lists are guarded by
// its reader/writer lock; dialling, closing and state checks happen outside it. A connection is
// either idle in its pool's list or held by exactly one caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/grpc/h2_conn.h"
#include "common/time/clock.h"

namespace agent::grpc {

class GrpcCache;

// Connections dialled since start, per pool, under the names the statistics endpoint shows;
// raised by the transfer client and the heartbeat when the pool hands them a new connection.
// T is std::atomic<int64_t> for the live counters and int64_t for a snapshot.
template <class T>
struct PoolStatsOf {
  T TransferCreateGrpcConnections{0};
  T HbsCreateGrpcConnections{0};
};
using PoolSnapshot = PoolStatsOf<int64_t>;
struct PoolStats : PoolStatsOf<std::atomic<int64_t>> {
  using Values = PoolSnapshot;
  PoolSnapshot Snapshot() const;
};
// The process-wide counters; never reset.
PoolStats& PoolStatistics();

struct GrpcConn {
  std::unique_ptr<H2Conn> C;
  std::string addr;
  int64_t timeStamp = 0;  // dialled, or last returned to the pool (Unix seconds)
  GrpcCache* gCache = nullptr;

  // Not yet connected and connected are usable; a connection the server closed, reset or told
  // to go away, or that broke, is not. Never blocks and never connects.
  bool Usable() const;
};

// A connection held by one caller; giving it back (to the pool when usable, else closing it)
// happens when the lease ends, on every path.
class ConnLease {
 public:
  ConnLease() = default;
  explicit ConnLease(std::unique_ptr<GrpcConn> c) : conn_(std::move(c)) {}
  ConnLease(ConnLease&&) = default;
  ConnLease& operator=(ConnLease&& o) noexcept;
  ~ConnLease() { Close(); }
  GrpcConn* operator->() const { return conn_.get(); }
  GrpcConn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // GrpcConn.Close: back to the pool if usable, else closed.
  void Close();

 private:
  std::unique_ptr<GrpcConn> conn_;
};

class GrpcCache {
 public:
  struct Got {
    ConnLease conn;
    bool isNewCreated = false;
    std::string existedAddr;
  };

  // Any idle connection (of any address), else a new one to addr.
  absl::StatusOr<Got> GetOneConn(const std::string& addr);
  // A connection to this agent's heartbeat server, chosen on a hash ring by the agent's ip.
  absl::StatusOr<Got> GetOneHbsConn();
  void RestoreConn(std::unique_ptr<GrpcConn> g, const std::string& addr);
  void ClearConn(const std::vector<std::string>& addrs);
  // One sweep: drops the addresses the name service no longer lists for name.
  void SweepOnce(const std::string& name);
  // How often the agent sweeps.
  static constexpr std::chrono::seconds kSweepPeriod{1800};
  std::map<std::string, int> GetConnNums();
  std::map<std::string, std::vector<std::string>> GetConnInfo();

 private:
  // The end both takers share, once one has (or has not) pulled a pooled connection out under
  // the lock: a taken connection that is no longer usable is logged and dropped, and when none
  // is left in hand a new one to addr is dialled (outside the lock) and its address entered.
  absl::StatusOr<Got> finishTake(std::unique_ptr<GrpcConn> taken, const std::string& existedAddr,
                                 const std::string& addr);

  std::shared_mutex mu;
  std::unordered_map<std::string, std::deque<std::unique_ptr<GrpcConn>>>
      grpcCache;  // guarded by mu
};

GrpcCache& GGrpcCache();
GrpcCache& HbsGrpcCache();

// Every instance of a short name, as "ip:port".
absl::StatusOr<std::set<std::string>> GetAllServiceAddr(const std::string& name);

}  // namespace agent::grpc
