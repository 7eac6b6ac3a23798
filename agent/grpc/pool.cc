/*
 * Lends idle connections and takes them back, keyed by server address. A taker pulls a connection
 * out of the map under the lock, then finishTake checks it, or dials a new one, with the lock
 * released. The lease that wraps it hands a usable connection back through RestoreConn and closes
 * a broken one. An address must have an entry in the map for its connections to be kept, so
 * sweeping an address away also retires the ones still on loan when they come back.
 */
#include "agent/grpc/pool.h"

#include <ctime>

#include "agent/config/config.h"
#include "agent/grpc/hashring.h"
#include "brantle/log/log.h"
#include "brantle/utils/nameservice/nameservice.h"

namespace agent::grpc {
namespace {

namespace blog = brantle::log;

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

std::string localTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm;
  // localtime_r fills the caller's own tm, where localtime would share one buffer between threads.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Each counter is loaded on its own, so the two values need not belong to the same instant.
PoolSnapshot PoolStats::Snapshot() const {
  PoolSnapshot s;
  s.TransferCreateGrpcConnections = TransferCreateGrpcConnections.load();
  s.HbsCreateGrpcConnections = HbsCreateGrpcConnections.load();
  return s;
}

PoolStats& PoolStatistics() {
  // Allocated once and never deleted, so threads still running at process exit can go on counting.
  static auto* s = new PoolStats();
  return *s;
}

bool GrpcConn::Usable() const { return C && C->Usable(); }

ConnLease& ConnLease::operator=(ConnLease&& o) noexcept {
  if (this != &o) {
    // The connection held so far must be given back first; the move alone would destroy it instead
    // of returning it to its pool.
    Close();
    conn_ = std::move(o.conn_);
  }
  return *this;
}

void ConnLease::Close() {
  if (!conn_) return;
  // Emptying conn_ first makes a second Close, such as the one in the destructor, do nothing.
  std::unique_ptr<GrpcConn> g = std::move(conn_);
  if (g->Usable() && g->gCache != nullptr) {
    GrpcCache* pool = g->gCache;
    // Copied before the call: g is moved from in the same argument list, so reading g->addr there
    // could go through an empty pointer.
    std::string addr = g->addr;
    pool->RestoreConn(std::move(g), addr);
    return;
  }
  // Closing the socket cannot fail in a way the caller could act on.
  g.reset();
}

absl::StatusOr<GrpcCache::Got> GrpcCache::finishTake(std::unique_ptr<GrpcConn> taken,
                                                     const std::string& existedAddr,
                                                     const std::string& addr) {
  // Checked here because the server may have closed the connection while it sat idle. Only this
  // one is tried; if it is broken, a new one is dialled rather than another pooled one taken.
  if (taken && !taken->Usable()) {
    blog::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n",
                 taken->addr.c_str());
    taken.reset();
  }
  if (taken) {
    Got got;
    got.conn = ConnLease(std::move(taken));
    got.existedAddr = existedAddr;
    return got;
  }
  // Plaintext, no proxy, not connected yet: the first call's deadline covers connecting.
  auto ch = H2Conn::Dial(addr);
  if (!ch.ok()) {
    blog::ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n",
                 std::string(ch.status().message()).c_str(), addr.c_str());
    return ch.status();
  }
  auto g = std::make_unique<GrpcConn>();
  g->C = *std::move(ch);
  g->addr = addr;
  g->timeStamp = nowUnix();
  g->gCache = this;
  {
    std::unique_lock<std::shared_mutex> lock(mu);
    // Without this entry RestoreConn would find no list for addr and close the connection on its
    // return. An existing list is left as it is.
    grpcCache.try_emplace(addr);
  }
  Got got;
  got.conn = ConnLease(std::move(g));
  got.isNewCreated = true;
  return got;
}

absl::StatusOr<GrpcCache::Got> GrpcCache::GetOneConn(const std::string& addr) {
  std::unique_ptr<GrpcConn> taken;
  std::string existedAddr;
  {
    std::unique_lock<std::shared_mutex> lock(mu);
    for (auto& [a, list] : grpcCache) {
      if (list.empty()) continue;
      // Taken from the front while returns go to the back, so the connection idle longest in this
      // list is used first.
      taken = std::move(list.front());
      list.pop_front();
      existedAddr = a;
      break;
    }
  }
  return finishTake(std::move(taken), existedAddr, addr);
}

absl::StatusOr<GrpcCache::Got> GrpcCache::GetOneHbsConn() {
  auto addrs = GetAllServiceAddr("heartbeatns");
  if (!addrs.ok()) {
    blog::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n",
                 std::string(addrs.status().message()).c_str());
    return addrs.status();
  }
  // Built anew on each call from the current server list, so a server that comes or goes is taken
  // into account at once. While the list stays the same, the same ip leads to the same server.
  HashRing ring(20);
  for (const auto& a : *addrs) ring.Add(a);
  auto chosen = ring.Get(config::Config()->ip);
  if (!chosen) {
    blog::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n", "empty circle");
    return absl::NotFoundError("empty circle");
  }
  std::unique_ptr<GrpcConn> taken;
  {
    std::unique_lock<std::shared_mutex> lock(mu);
    auto it = grpcCache.find(*chosen);
    if (it != grpcCache.end() && !it->second.empty()) {
      taken = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  auto got = finishTake(std::move(taken), "", *chosen);
  if (got.ok()) got->existedAddr.clear();
  return got;
}

void GrpcCache::RestoreConn(std::unique_ptr<GrpcConn> g, const std::string& addr) {
  {
    std::unique_lock<std::shared_mutex> lock(mu);
    // A lookup that does not insert: creating the entry here would bring back an address that a
    // sweep has just removed.
    auto it = grpcCache.find(addr);
    if (it != grpcCache.end()) {
      g->timeStamp = nowUnix();
      it->second.push_back(std::move(g));
      return;
    }
  }
  g.reset();  // the address was swept away meanwhile: close outside the lock
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    std::deque<std::unique_ptr<GrpcConn>> removed;
    {
      std::unique_lock<std::shared_mutex> lock(mu);
      auto it = grpcCache.find(a);
      if (it == grpcCache.end()) continue;
      // Only the move and the erase need the lock; other callers do not wait while the sockets are
      // closed.
      removed = std::move(it->second);
      grpcCache.erase(it);
    }
    removed.clear();  // closes them, outside the lock
  }
}

void GrpcCache::SweepOnce(const std::string& name) {
  auto live = GetAllServiceAddr(name);
  if (!live.ok()) {
    blog::ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n",
                 std::string(live.status().message()).c_str());
    // Without a list of live servers nothing can be judged expired, so the pool stays as it is
    // until the next sweep.
    return;
  }
  std::vector<std::string> expired;
  {
    // The shared lock must be released before ClearConn, which takes the same mutex exclusively
    // and would otherwise wait for it forever.
    std::shared_lock<std::shared_mutex> lock(mu);
    for (const auto& [a, list] : grpcCache) {
      if (!live->count(a)) expired.push_back(a);
    }
  }
  if (expired.empty()) return;
  std::string list = "[";
  for (size_t i = 0; i < expired.size(); ++i) list += (i ? " " : "") + expired[i];
  list += "]";
  blog::INFOF("[grpc][ClearExpireConns] expire transfer nodes: %s\n", list.c_str());
  ClearConn(expired);
}

std::map<std::string, int> GrpcCache::GetConnNums() {
  std::shared_lock<std::shared_mutex> lock(mu);
  std::map<std::string, int> out;
  // Counts idle connections only; one on loan is missing here, and an address with all of its
  // connections lent out shows 0.
  for (const auto& [a, list] : grpcCache) out[a] = static_cast<int>(list.size());
  return out;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() {
  std::shared_lock<std::shared_mutex> lock(mu);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [a, list] : grpcCache) {
    // Creates the key even when the list is empty, so such an address still appears in the result.
    auto& v = out[a];
    for (const auto& g : list) v.push_back(localTime(g->timeStamp));
  }
  return out;
}

GrpcCache& GGrpcCache() {
  static auto* c = new GrpcCache();
  return *c;
}

GrpcCache& HbsGrpcCache() {
  static auto* c = new GrpcCache();
  return *c;
}

absl::StatusOr<std::set<std::string>> GetAllServiceAddr(const std::string& name) {
  auto all = brantle::utils::nameservice::GetAllInstance(name);
  if (!all.ok()) return all.status();
  // The set drops duplicate instances, so no server gets a double share of the hash ring.
  std::set<std::string> out;
  for (const auto& n : *all) out.insert(n.ip() + ":" + std::to_string(n.port()));
  return out;
}

}  // namespace agent::grpc
