/*
 * Checks a pool of gRPC connections and the consistent hash ring used with it. Asking the pool for
 * a connection yields a lease: while it lives the connection is busy, and when it ends the
 * connection is either parked for the next caller or dropped. The counts read back per address are
 * idle connections, with 0 for an address whose connection is out on lease. Leases end with their
 * scope or by Close, so the braces in these tests are part of the steps.
 */
#include "agent/grpc/pool.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "agent/grpc/hashring.h"
#include "tests/support/agent_env.h"

namespace agent::grpc {
namespace {

using testsupport::AgentEnv;

TEST(Pool, DialsPoolsAndReusesAnyAddress) {
  AgentEnv env;
  GrpcCache pool;
  {
    auto got = pool.GetOneConn("127.0.0.3:9000");
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->isNewCreated);
    EXPECT_EQ(got->existedAddr, "");
  }  // the lease ends: back to the pool
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{"127.0.0.3:9000", 1}}));
  auto info = pool.GetConnInfo();
  ASSERT_EQ(info["127.0.0.3:9000"].size(), 1u);
  EXPECT_TRUE(
      std::regex_match(info["127.0.0.3:9000"][0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  // A different address is asked for, yet an idle connection wins over a new dial; existedAddr
  // tells the caller which peer it really got.
  auto reused = pool.GetOneConn("127.0.0.4:9000");
  ASSERT_TRUE(reused.ok());
  EXPECT_FALSE(reused->isNewCreated);
  EXPECT_EQ(reused->existedAddr, "127.0.0.3:9000");
  EXPECT_EQ(reused->conn->addr, "127.0.0.3:9000");
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{"127.0.0.3:9000", 0}}));

  // Swept while busy: closed on return instead of pooled.
  pool.ClearConn({"127.0.0.3:9000"});
  // Ends the lease while reused is still in scope. An empty map, rather than an entry of 0, shows
  // that the address itself is forgotten.
  reused->conn.Close();
  EXPECT_TRUE(pool.GetConnNums().empty());

  EXPECT_FALSE(pool.GetOneConn("").ok());
  EXPECT_TRUE(env.LogHas("[grpc][GetOneConn] new grpc connection error:"));
}

std::chrono::system_clock::time_point soon() {
  return std::chrono::system_clock::now() + std::chrono::seconds(5);
}

absl::Status beat(H2Conn& c) {
  ::orvex3::HeartbeatAliveResponse resp;
  return UnaryCall(c, "/orvex3.HeartBeater/HeartbeatAlive", ::orvex3::HeartbeatAliveRequest(),
                   &resp, soon());
}

// A connection that cannot connect, or that the server closed while it sat idle, goes neither
// back to the pool nor to the next caller: that caller gets a new one.
TEST(Pool, UnusableConnectionsAreNotReused) {
  AgentEnv env;
  GrpcCache pool;
  std::string dead = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  {
    auto got = pool.GetOneConn(dead);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->conn->Usable()) << "not connected yet is usable";
    // The lease is handed out before anything has connected; the call is what finds the port dead
    // and turns Usable to false.
    EXPECT_EQ(beat(*got->conn->C).code(), absl::StatusCode::kUnavailable);
    EXPECT_FALSE(got->conn->Usable());
  }
  // operator[] also gives 0 for a missing key, so this holds whether the address was kept at 0 or
  // removed.
  EXPECT_EQ(pool.GetConnNums()[dead], 0) << "closed, not pooled";

  tools::transfer_sink::TransferSink sink;
  ASSERT_TRUE(sink.Start());
  {
    auto got = pool.GetOneConn(sink.Address());
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(beat(*got->conn->C).ok());
  }
  ASSERT_EQ(pool.GetConnNums()[sink.Address()], 1) << "idle connections stay, whatever their age";
  // The restarted sink must come back on the same address: the log text below is built from
  // Address() after the restart but names the pooled connection.
  sink.Stop();
  ASSERT_TRUE(sink.Start());
  auto again = pool.GetOneConn(sink.Address());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->isNewCreated) << "the server closed the idle one";
  EXPECT_TRUE(
      env.LogHas("[grpc][GetOneConn] grpcConn from pool is not available, addr:" + sink.Address()));
  EXPECT_TRUE(beat(*again->conn->C).ok());
}

TEST(Pool, HeartbeatServerChosenOnTheRing) {
  AgentEnv env;
  GrpcCache pool;
  tools::transfer_sink::TransferSink a, b, c;
  ASSERT_TRUE(a.Start() && b.Start() && c.Start());
  AgentEnv::Register("heartbeatns", {&a, &b, &c});
  std::set<std::string> chosen;
  for (int i = 0; i < 20; ++i) {
    auto got = pool.GetOneHbsConn();
    ASSERT_TRUE(got.ok());
    chosen.insert(got->conn->addr);
  }
  EXPECT_EQ(chosen.size(), 1u);
  EXPECT_EQ(pool.GetConnNums().size(), 1u) << "one connection, reused";

  // Different agents spread over the members.
  HashRing ring(20);
  for (auto* s : {&a, &b, &c}) ring.Add(s->Address());
  std::set<std::string> spread;
  // Get returns an optional that is empty on a ring without members, so it is dereferenced here
  // after the three Adds.
  for (int i = 0; i < 200; ++i) spread.insert(*ring.Get("10.0." + std::to_string(i) + ".1"));
  EXPECT_EQ(spread.size(), 3u);
  EXPECT_FALSE(HashRing().Get("x").has_value());

  brantle::utils::nameservice::Container().Clear();
  // A connection is idle in the pool by now, but the address lookup comes first and its failure
  // ends the call.
  auto none = pool.GetOneHbsConn();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "shortname to zk node empty");
  EXPECT_TRUE(env.LogHas(
      "[grpc][GetOneHbsConn] get service addr failed, error:shortname to zk node empty"));
}

// The point of a consistent hash: a member joining takes keys only for itself, every other key
// stays where it was; and the order members were added in does not matter.
TEST(HashRingProperty, AddingAMemberMovesOnlyKeysToIt) {
  const std::vector<std::string> members = {"127.0.0.1:7001", "127.0.0.1:7002", "127.0.0.1:7003",
                                            "127.0.0.1:7004"};
  HashRing before(20), after(20), reversed(20);
  for (size_t i = 0; i + 1 < members.size(); ++i) before.Add(members[i]);
  for (const auto& m : members) after.Add(m);
  for (auto it = members.rbegin(); it != members.rend(); ++it) reversed.Add(*it);
  int moved = 0;
  for (int i = 0; i < 2000; ++i) {
    // The 2000 keys are distinct: i = 1999 gives 1999 / 250 = 7 and 1999 % 250 = 249, so
    // 10.7.249.7.
    std::string key = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".7";
    std::string was = *before.Get(key), now = *after.Get(key);
    if (was != now) {
      EXPECT_EQ(now, members.back()) << key << " moved between old members";
      moved++;
    }
    EXPECT_EQ(*reversed.Get(key), now) << key;
  }
  EXPECT_GT(moved, 0) << "the new member took no key";
  // An even share for a fourth member is 500 of 2000; the limit of 1000 leaves room for an uneven
  // ring.
  EXPECT_LT(moved, 1000) << "a quarter of the keys should move, not most";
}

TEST(Pool, SweepDropsAddressesTheNameServiceNoLongerLists) {
  AgentEnv env;
  GrpcCache pool;
  tools::transfer_sink::TransferSink a;
  ASSERT_TRUE(a.Start());
  AgentEnv::Register("transferns", {&a});
  {
    auto first = pool.GetOneConn(a.Address());
    auto second = pool.GetOneConn("127.0.0.9:1");  // the first is busy: a second address
  }
  // Both leases have ended, so both connections are idle here; the sweep keeps the address
  // registered under the name and drops the other.
  pool.SweepOnce("transferns");
  auto nums = pool.GetConnNums();
  EXPECT_EQ(nums.count(a.Address()), 1u);
  EXPECT_EQ(nums.count("127.0.0.9:1"), 0u);
  EXPECT_TRUE(env.LogHas("[grpc][ClearExpireConns] expire transfer nodes: [127.0.0.9:1]"));
  pool.SweepOnce("unknownns");
  EXPECT_TRUE(
      env.LogHas("[ClearExpireConns] get all transfer addrs failed: shortname to zk node empty"));
}

}  // namespace
}  // namespace agent::grpc
