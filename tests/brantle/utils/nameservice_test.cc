#include "brantle/utils/nameservice/nameservice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "agent/ns/ns.h"
#include "brantle/log/log.h"
#include "brantle/utils/zookeeper/zookeeper.h"
#include "tests/support/support.h"
#include "tests/support/zk_server.h"

namespace brantle::utils::nameservice {
namespace {

namespace zk = brantle::utils::zookeeper;
using testsupport::WaitFor;

std::string node(const std::string& ip, uint32_t port) {
  NameNodeContent n;
  n.set_ip(ip);
  n.set_port(port);
  return n.SerializeAsString();
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

int threadCount() {
  std::string status = testsupport::ReadFile("/proc/self/status");
  size_t at = status.find("Threads:");
  return std::atoi(status.c_str() + at + 8);
}

class NameServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logDir_ = new testsupport::TempDir();
    brantle::log::InitLogger(logDir_->path(), "ns_", ".log", 50, "DEBUG");
    server_ = new testsupport::ZkServer();
    ASSERT_TRUE(server_->Start());
  }
  static void TearDownTestSuite() {
    zk::ResetPool();
    delete server_;
    brantle::log::InitLogger("log", "ns_", ".log", 50, "DEBUG");  // off the directory removed next
    delete logDir_;
  }
  void SetUp() override {
    Container().Clear();
    auto c = zk::ZkConn::Open(server_->ConnectString());
    ASSERT_TRUE(c.ok());
    admin_ = *c;
  }
  void TearDown() override { admin_->Close(); }

  std::string logText() {
    brantle::log::FlushLogger(std::chrono::seconds(5));
    std::string all;
    for (auto& e : std::filesystem::directory_iterator(logDir_->path())) {
      all += testsupport::ReadFile(e.path());
    }
    return all;
  }

  static testsupport::TempDir* logDir_;
  static testsupport::ZkServer* server_;
  std::shared_ptr<zk::ZkConn> admin_;  // creates and deletes nodes, as the servers would
};

testsupport::TempDir* NameServiceTest::logDir_ = nullptr;
testsupport::ZkServer* NameServiceTest::server_ = nullptr;

TEST_F(NameServiceTest, UndecodableChildrenAreSkippedAndPicksSpreadOverTheRest) {
  ASSERT_TRUE(admin_->Create("/t1/svc/a", node("10.0.0.1", 9000), false).ok());
  ASSERT_TRUE(admin_->Create("/t1/svc/b", node("10.0.0.2", 9000), false).ok());
  ASSERT_TRUE(admin_->Create("/t1/svc/c", "\xff\xfe garbage", false).ok());
  NameNodeContent noPort;
  noPort.set_ip("10.0.0.4");
  ASSERT_TRUE(admin_->Create("/t1/svc/d", noPort.SerializePartialAsString(), false).ok());

  ASSERT_TRUE(FetchZkName(server_->ConnectString(), "t1", "/t1/svc").ok());
  EXPECT_EQ(sorted(Container().FullNames("t1")),
            (std::vector<std::string>{"/t1/svc/a", "/t1/svc/b"}));
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto inst = GetInstance("t1");
    ASSERT_TRUE(inst.has_value());
    EXPECT_EQ(inst->second, 9000);
    seen.insert(inst->first);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
  auto all = GetAllInstance("t1");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  std::string log = logText();
  EXPECT_NE(log.find("parse name node[/t1/svc/c]'s content fail:"), std::string::npos);
  EXPECT_NE(log.find("parse name node[/t1/svc/d]'s content fail:"), std::string::npos);
}

TEST_F(NameServiceTest, WatchFollowsAddedAndDeletedChildren) {
  ASSERT_TRUE(admin_->Create("/t2/svc/a", node("10.0.0.1", 9000), false).ok());
  ASSERT_TRUE(FetchZkName(server_->ConnectString(), "t2", "/t2/svc").ok());
  ASSERT_EQ(Container().FullNames("t2").size(), 1u);

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(admin_->Create("/t2/svc/b", node("10.0.0.2", 9001), false).ok());
  ASSERT_TRUE(WaitFor([] { return Container().FullNames("t2").size() == 2; }));
  std::cout << "child change to updated list: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";

  ASSERT_TRUE(admin_->Delete("/t2/svc/a").ok());
  ASSERT_TRUE(admin_->Delete("/t2/svc/b").ok());
  ASSERT_TRUE(WaitFor([] { return Container().FullNames("t2").empty(); }));
  EXPECT_EQ(Container().GetName("t2").status().message(), "shortname length to zk node empty");
  EXPECT_FALSE(GetInstance("t2").has_value());
  EXPECT_EQ(GetAllInstance("t2").status().message(), "shortname length to zk node empty");
  EXPECT_NE(logText().find("cat watcher {Type:EventNodeChildrenChanged"), std::string::npos);
}

// A fresh ZooKeeper whose servers register after the agent's first fetch, and a service node
// deleted and made again: each appearance is fetched at once through the watch on its creation,
// with no refresh involved, and one watch task per short name throughout.
TEST_F(NameServiceTest, ServiceNodeCreatedLaterIsFetchedThroughItsWatch) {
  const int64_t tasks = WatchTasks();
  absl::Status first = FetchZkName(server_->ConnectString(), "t8", "/t8/svc");
  EXPECT_TRUE(absl::IsNotFound(first)) << first;
  EXPECT_TRUE(Container().FullNames("t8").empty());
  EXPECT_EQ(WatchTasks(), tasks + 1);

  ASSERT_TRUE(admin_->Create("/t8/svc/a", node("10.0.0.8", 8000), false).ok());
  ASSERT_TRUE(WaitFor([] { return Container().FullNames("t8").size() == 1; }));
  auto inst = GetInstance("t8");
  ASSERT_TRUE(inst.has_value());
  EXPECT_EQ(*inst, std::make_pair(std::string("10.0.0.8"), 8000));

  // The child's removal is seen before the node goes: a fetch that meets the node already gone
  // keeps the list it had, as any failed fetch does.
  ASSERT_TRUE(admin_->Delete("/t8/svc/a").ok());
  ASSERT_TRUE(WaitFor([] { return Container().FullNames("t8").empty(); }));
  ASSERT_TRUE(admin_->Delete("/t8/svc").ok());
  ASSERT_TRUE(admin_->Create("/t8/svc/b", node("10.0.0.9", 8001), false).ok());
  ASSERT_TRUE(
      WaitFor([] { return Container().FullNames("t8") == std::vector<std::string>{"/t8/svc/b"}; }));
  EXPECT_EQ(WatchTasks(), tasks + 1);
  std::string log = logText();
  EXPECT_NE(log.find("/t8/svc does not exist, its creation is watched"), std::string::npos);
  EXPECT_NE(log.find("cat watcher {Type:EventNodeCreated"), std::string::npos);
}

TEST_F(NameServiceTest, EmptyConnectStringAndUnknownShortNames) {
  agent::config::GlobalConfig cfg;
  cfg.heartbeat.ns = "/hb";
  cfg.transfer.ns = "/tr";
  auto table = agent::ns::BuildNameTable(cfg);
  EXPECT_EQ(table,
            (std::map<std::string, std::string>{{"heartbeatns", "/hb"}, {"transferns", "/tr"}}));
  cfg.transfer.gray = "/gray";
  EXPECT_EQ(agent::ns::BuildNameTable(cfg).at("transfergray"), "/gray");

  InitNameService("", table);
  InitListNameService("", table);
  EXPECT_EQ(Container().GetName("transferns").status().message(), "shortname to zk node empty");
  EXPECT_EQ(Container().GetName("transfergray").status().message(), "shortname to zk node empty");
  std::string log = logText();
  EXPECT_NE(log.find("[update_names]fetch node name error: invalid connect string"),
            std::string::npos);
  EXPECT_NE(log.find("[nameservice][updateNames]fetch node name error: invalid connect string, "
                     "zk server: , short name: transferns"),
            std::string::npos);
  EXPECT_EQ(zk::GetZkInstance("").status().message(), "invalid connect string");
}

// The refresher re-reads every short name each 300 s with the `zk` of that moment: an address
// that was wrong at start (here empty) and corrected later takes effect without a restart.
TEST_F(NameServiceTest, RefresherReadsTheCurrentZk) {
  ASSERT_TRUE(admin_->Create("/r1/tr/a", node("10.0.0.7", 7100), false).ok());
  agent::config::GlobalConfig cfg;
  cfg.heartbeat.ns = "/r1/hb";
  cfg.transfer.ns = "/r1/tr";
  agent::config::SetConfig(cfg);
  // The refresher never ends; its clock must outlive the test.
  static auto* clock = new common::time::ManualClock();
  agent::ns::InitNameService(clock);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_TRUE(Container().FullNames("transferns").empty());
  agent::config::UpdateConfig(
      [&](agent::config::GlobalConfig& c) { c.zk = server_->ConnectString(); });
  clock->Advance(std::chrono::seconds(300));
  EXPECT_TRUE(WaitFor(
      [] { return Container().FullNames("transferns") == std::vector<std::string>{"/r1/tr/a"}; }));
}

TEST_F(NameServiceTest, ListFetchAndEmptyPaths) {
  ASSERT_TRUE(admin_->Create("/t3/svc/a", node("10.0.0.9", 7000), false).ok());
  ASSERT_TRUE(FetchZkListName(server_->ConnectString(), "t3", "/t3/svc").ok());
  EXPECT_EQ(Container().FullNames("t3"), std::vector<std::string>{"/t3/svc/a"});
  EXPECT_FALSE(FetchZkListName(server_->ConnectString(), "t4", "/does/not/exist").ok());
  auto conn = zk::GetZkInstance(server_->ConnectString());
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ((*conn)->ListChildren("").status().message(), "Invalid Path");
  EXPECT_EQ((*conn)->GetNode("").status().message(), "Invalid Path");
  EXPECT_FALSE(FetchZkName(server_->ConnectString(), "t5", "").ok());
}

// Many changes in a row: the chain of watches keeps one task per short name, and neither
// threads nor sessions pile up.
TEST_F(NameServiceTest, ThousandChangesLeakNoThreadsOrSessions) {
  ASSERT_TRUE(admin_->Create("/t6/svc/base", node("10.0.0.1", 1), false).ok());
  ASSERT_TRUE(FetchZkName(server_->ConnectString(), "t6", "/t6/svc").ok());
  int64_t tasks = WatchTasks();
  int threads = threadCount();
  size_t sessions = zk::PoolSize();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(admin_->Create("/t6/svc/x", node("10.0.0.2", 2), false).ok());
    ASSERT_TRUE(admin_->Delete("/t6/svc/x").ok());
  }
  ASSERT_TRUE(admin_->Create("/t6/svc/last", node("10.0.0.3", 3), false).ok());
  ASSERT_TRUE(WaitFor([] { return Container().FullNames("t6").size() == 2; }));
  EXPECT_EQ(WatchTasks(), tasks);
  EXPECT_EQ(zk::PoolSize(), sessions);
  EXPECT_LE(threadCount(), threads + 1) << "threads before " << threads;
  std::cout << "threads before " << threads << ", after 1001 changes " << threadCount() << "\n";
}

// The server goes away and comes back on the same port and data: the watch reconnects,
// fetches again, and still follows changes, with one chain per short name.
TEST_F(NameServiceTest, ServerRestartReconnectsTheWatch) {
  // Every watch chain of the suite reconnects on these and may still be inside a pause when the
  // test ends: they outlive it.
  static auto* clock = new common::time::FakeClock();
  static auto* zero = new common::random::FakeRandom({0});
  SetPacing({clock, zero});
  ASSERT_TRUE(admin_->Create("/t7/svc/a", node("10.0.0.1", 9000), false).ok());
  ASSERT_TRUE(FetchZkName(server_->ConnectString(), "t7", "/t7/svc").ok());
  int64_t tasks = WatchTasks();
  admin_->Close();

  server_->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Container().FullNames("t7").size(), 1u);  // lookups still answer from the cache
  ASSERT_TRUE(server_->Start());

  auto c = zk::ZkConn::Open(server_->ConnectString());
  ASSERT_TRUE(c.ok());
  admin_ = *c;
  ASSERT_TRUE(admin_->Create("/t7/svc/b", node("10.0.0.2", 9000), false).ok());
  EXPECT_TRUE(
      WaitFor([] { return Container().FullNames("t7").size() == 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(WatchTasks(), tasks);
  SetPacing({});
}

// ZooKeeper that does not answer at start: start-up stops waiting after its bound with an empty
// container; the first fetches go on, and once ZooKeeper answers they fill the container and
// set the watch that follows later changes.
TEST_F(NameServiceTest, FirstFetchOutlivesTheStartUpBound) {
  ASSERT_TRUE(admin_->Create("/late/tr/a", node("10.0.0.1", 1), false).ok());
  server_->Stop();
  agent::config::GlobalConfig cfg;
  cfg.zk = server_->ConnectString();
  cfg.heartbeat.ns = "/late/hb";
  cfg.transfer.ns = "/late/tr";
  agent::config::SetConfig(cfg);
  static auto* clock = new common::time::ManualClock();  // the refresher outlives the test
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(agent::ns::InitNameService(clock, std::chrono::milliseconds(500)));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_TRUE(Container().FullNames("transferns").empty());

  ASSERT_TRUE(server_->Start());
  ASSERT_TRUE(WaitFor([] { return Container().FullNames("transferns").size() == 1; },
                      std::chrono::seconds(60)));
  auto c = zk::GetZkInstance(server_->ConnectString());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Create("/late/tr/b", node("10.0.0.2", 2), false).ok());
  // The refresher's clock never moves: only the watch set by the late fetch can bring b in.
  EXPECT_TRUE(WaitFor([] { return Container().FullNames("transferns").size() == 2; }));
}

TEST(SleepController, PausesGrowWithinZeroToK) {
  common::time::FakeClock clock;
  common::random::FakeRandom longest;  // always the largest draw
  SetPacing({&clock, &longest});
  SleepController sc;
  for (int i = 0; i < 4; ++i) sc.Sleep();
  EXPECT_EQ(clock.Sleeps(), (std::vector<common::time::Clock::Duration>{
                                std::chrono::seconds(1), std::chrono::seconds(2),
                                std::chrono::seconds(3), std::chrono::seconds(4)}));
  common::random::SystemRandom real;
  common::time::FakeClock clock2;
  SetPacing({&clock2, &real});
  SleepController sc2;
  for (int k = 1; k <= 50; ++k) {
    sc2.Sleep();
    EXPECT_GE(sc2.interval.count(), 0);
    EXPECT_LE(sc2.interval.count(), k);
  }
  SetPacing({});
}

}  // namespace
}  // namespace brantle::utils::nameservice
