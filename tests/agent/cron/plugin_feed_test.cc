/*
 * Exercises PluginFeed against a local gRPC sink, with fake schedulers in place of plugin threads.
 * Each pass fetches the plugin list and the kernel-log keywords, compares the plugins with those
 * already scheduled, and starts, stops or keeps schedulers accordingly; it also replaces the
 * watched processes and ports. Tests set the sink's replies, call Once for a single pass or Run
 * for the timed loop, then read the counters of the fakes. State carries over between passes of
 * one feed, so the order of the passes matters.
 */
#include "agent/cron/plugin_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/funcs/watchlist.h"
#include "agent/grpc/pool.h"
#include "tests/support/agent_env.h"

namespace agent::cron {
namespace {

using testsupport::AgentEnv;

// Records what the feed asks of each scheduler.
struct FakeTask : plugins::PluginTask {
  explicit FakeTask(plugins::Item i) : item(std::move(i)) {}
  // Counts attempts, including those that answer with an error.
  absl::Status Schedule() override {
    ++scheduled;
    return result;
  }
  void Stop() override { ++stopped; }
  plugins::Item item;
  int scheduled = 0;
  int stopped = 0;
  absl::Status result;  // what Schedule answers
};

// The modify time is the same for all items, so two items built with the same id, frequency and
// name differ in their digest alone.
plugins::Item item(int64_t id, int64_t freq, const std::string& name, const std::string& md5) {
  plugins::Item i;
  i.set_id(id);
  i.set_frequency(freq);
  i.set_scriptname(name);
  i.set_scriptmd5(md5);
  i.set_metricname("m." + name);
  i.set_modifytime(100);
  return i;
}

orvex3::AgentPluginsResponse pluginReply(std::initializer_list<plugins::Item> items) {
  orvex3::AgentPluginsResponse r;
  for (const auto& i : items) *r.add_items() = i;
  return r;
}

// The dependencies point at klog_ and inited_ and capture the fixture itself, so a feed must not
// outlive it; each test keeps its feed as a local variable.
class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hbs_.Start());
    AgentEnv::Register("heartbeatns", {&hbs_});
    deps_.agentVersion = "2.3.3";
    deps_.klog = &klog_;
    deps_.klogInited = &inited_;
    deps_.newScheduler = [this](const plugins::Item& i) {
      auto t = std::make_shared<FakeTask>(i);
      // The count drops only while it is positive, so exactly the first failStarts_ schedulers
      // fail and later ones start normally.
      if (failStarts_ > 0 && failStarts_--) {
        t->result =
            absl::ResourceExhaustedError("start thread plugin: Resource temporarily unavailable");
      }
      // Sharing ownership keeps a scheduler's counters readable after the feed has dropped it.
      made_.push_back(t);
      return t;
    };
    deps_.setWatchLists = funcs::SetServiceWatchLists;
  }
  // Finds the nth scheduler made for an id, counting from 0 in order of creation; nth decreases
  // only on tasks with that id. After a replacement, 0 is the old one and 1 the new one. The
  // result is null when there are fewer.
  std::shared_ptr<FakeTask> madeFor(int64_t id, size_t nth = 0) {
    for (auto& t : made_) {
      if (t->item.id() == id && nth-- == 0) return t;
    }
    return nullptr;
  }

  AgentEnv env_;
  tools::transfer_sink::TransferSink hbs_;
  config::KlogConfCache klog_;
  std::atomic<bool> inited_{false};
  PluginFeedDeps deps_;
  std::vector<std::shared_ptr<FakeTask>> made_;
  int failStarts_ = 0;  // this many schedulers fail to start their thread
};

TEST_F(Feed, ItemsAddedChangedAndRemovedAcrossPeriods) {
  const int64_t connsBefore = grpc::PoolStatistics().HbsCreateGrpcConnections.load();
  // Four items should give two schedulers: id 3 has frequency 0, and the second item with id 1 is
  // a duplicate.
  auto r1 = pluginReply({item(1, 10, "a.sh", "m1"), item(2, 20, "b.sh", "m2"),
                         item(3, 0, "zero.sh", "m3"), item(1, 30, "dup.sh", "m4")});
  r1.add_processes("nginx");
  r1.add_ports(8080);
  hbs_.SetPlugins(r1);
  PluginFeed feed(deps_);

  feed.Once();
  ASSERT_EQ(made_.size(), 2u);
  EXPECT_EQ(madeFor(1)->item.scriptname(), "a.sh") << "of two items with one id the first wins";
  EXPECT_EQ(madeFor(1)->scheduled, 1);
  EXPECT_EQ(madeFor(2)->scheduled, 1);
  EXPECT_EQ(feed.Scheduled().count(3), 0u) << "frequency below 1 is not scheduled";
  EXPECT_EQ(funcs::Watched()->Processes, std::vector<std::string>{"nginx"});
  EXPECT_EQ(funcs::Watched()->Ports, std::vector<uint32_t>{8080});
  EXPECT_FALSE(inited_) << "an empty keyword answer is not a load";
  ASSERT_EQ(hbs_.PluginRequests().size(), 1u);
  EXPECT_EQ(hbs_.PluginRequests()[0].ip(), "127.0.0.2");
  EXPECT_EQ(hbs_.PluginRequests()[0].agentversion(), "2.3.3");
  EXPECT_FALSE(hbs_.PluginRequests()[0].sessionid().empty());
  // The counter is shared by the process, hence the baseline. One new connection serves the whole
  // first pass.
  EXPECT_EQ(grpc::PoolStatistics().HbsCreateGrpcConnections.load(), connsBefore + 1);

  // Covers each kind of change at once: id 1 stays the same, id 2 has only a new digest, id 3 is
  // still unschedulable and id 4 is new.
  auto r2 = pluginReply({item(1, 10, "a.sh", "m1"), item(2, 20, "b.sh", "m2-new"),
                         item(3, 0, "zero.sh", "m3"), item(4, 5, "d.sh", "m5")});
  r2.add_processes("sshd");
  hbs_.SetPlugins(r2);
  orvex3::KernelLogConfResponse k;
  for (auto [name, s] : {std::pair{"oom", "o"}, {"I/O error", "io"}}) {
    auto* c = k.add_klogconfs();
    c->set_name(name);
    c->set_shortname(s);
  }
  hbs_.SetKlog(k);
  // The kernel-log follower sleeps on the flag until it is raised.
  std::atomic<bool> woke{false};
  std::thread follower([&] {
    inited_.wait(false);
    woke = true;
  });
  // Gives the follower time to block in wait. If it arrived after the flag was raised, it would
  // return at once and the notification would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  feed.Once();
  EXPECT_TRUE(testsupport::WaitFor([&] { return woke.load(); })) << "the loader notifies";
  // Releases a follower left asleep by a raised flag without a notification, so that the join ends
  // and the failed expectation above is reported.
  inited_.notify_all();
  follower.join();
  // Two from the first pass, one replacement for id 2 and one for id 4; the unchanged id 1 adds
  // none.
  EXPECT_EQ(made_.size(), 4u);
  EXPECT_EQ(madeFor(1)->stopped, 0) << "unchanged: left running";
  EXPECT_EQ(madeFor(2, 0)->stopped, 1) << "a new digest stops the old scheduler";
  EXPECT_EQ(madeFor(2, 1)->scheduled, 1) << "and starts a new one";
  EXPECT_EQ(madeFor(2, 1)->item.scriptmd5(), "m2-new");
  EXPECT_EQ(madeFor(4)->scheduled, 1);
  EXPECT_TRUE(inited_);
  EXPECT_EQ(klog_.GetItems().size(), 2u);
  // The first and last positions are equal only if the text is not repeated, although both passes
  // received the item.
  EXPECT_EQ(env_.Log().find("zero.sh has frequency 0"), env_.Log().rfind("zero.sh has frequency 0"))
      << "logged once per version of the item";

  // The sink keeps listening but answers with an error, so this pass tests a failed call and not
  // an empty reply.
  tools::transfer_sink::Behaviour down;
  down.errorCode = ::grpc::StatusCode::UNAVAILABLE;
  hbs_.SetBehaviour(down);
  feed.Once();
  EXPECT_EQ(feed.Scheduled().size(), 3u) << "a failed call changes nothing";
  EXPECT_EQ(klog_.GetItems().size(), 2u);
  EXPECT_EQ(funcs::Watched()->Processes, std::vector<std::string>{"sshd"}) << "kept";

  hbs_.SetBehaviour({});
  // Unlike the failed call, a successful empty reply is taken at its word for plugins, processes
  // and ports: all are cleared. The keyword list is the exception.
  hbs_.SetPlugins(pluginReply({}));
  hbs_.SetKlog(orvex3::KernelLogConfResponse());
  feed.Once();
  EXPECT_TRUE(feed.Scheduled().empty());
  // The first scheduler of id 2 was stopped two passes earlier; a count of exactly 1 shows that it
  // is not stopped again.
  for (auto& t : made_) EXPECT_EQ(t->stopped, 1) << t->item.scriptname();
  EXPECT_EQ(klog_.GetItems().size(), 2u) << "an empty keyword answer keeps the list";
  EXPECT_TRUE(funcs::Watched()->Processes.empty());
  EXPECT_TRUE(funcs::Watched()->Ports.empty());
}

// A full task limit: the plugin is not kept as scheduled, one ERROR says so, and the next
// pass starts it.
TEST_F(Feed, APluginWhoseThreadCannotStartIsTriedAgainNextPass) {
  hbs_.SetPlugins(pluginReply({item(1, 10, "a.sh", "m1"), item(2, 20, "b.sh", "m2")}));
  // The failure hits id 1, the first item in the reply.
  failStarts_ = 1;
  PluginFeed feed(deps_);
  feed.Once();
  ASSERT_EQ(made_.size(), 2u);
  EXPECT_EQ(madeFor(1)->scheduled, 1);
  EXPECT_EQ(feed.Scheduled().count(1), 0u) << "not kept as running";
  EXPECT_EQ(feed.Scheduled().count(2), 1u) << "the other plugin is not affected";
  const std::string line =
      "[ERROR][cron][PluginFeed] start plugin id 1 failed, tried again next period: start "
      "thread plugin: Resource temporarily unavailable";
  EXPECT_NE(env_.Log().find(line), std::string::npos) << env_.Log();

  feed.Once();
  // Id 2 is already scheduled, so the second pass makes just one more, for id 1, and that one
  // starts because the failure count is used up.
  ASSERT_EQ(made_.size(), 3u) << "only the plugin that failed is made again";
  EXPECT_EQ(madeFor(1, 1)->scheduled, 1);
  EXPECT_EQ(feed.Scheduled().count(1), 1u);
  EXPECT_EQ(madeFor(2)->stopped, 0);
  EXPECT_EQ(env_.Log().find(line), env_.Log().rfind(line)) << "one ERROR for the one failure";
}

TEST_F(Feed, FirstFetchAtOnceThenEveryHeartbeatPeriod) {
  config::UpdateConfig([](config::GlobalConfig& c) { c.heartbeat.alive_interval = 15; });
  common::time::FakeClock clock;
  deps_.clock = &clock;
  deps_.cycles = 3;
  PluginFeed feed(deps_);
  feed.Run();
  EXPECT_EQ(hbs_.PluginRequests().size(), 3u);
  // Three fetches leave two gaps. The fetches take no simulated time, so each gap is the full 15
  // seconds.
  EXPECT_EQ(clock.Sleeps(),
            std::vector<common::time::Clock::Duration>(2, std::chrono::seconds(15)));
}

TEST_F(Feed, HugeHeartbeatPeriodSleepsInsteadOfSpinning) {
  config::UpdateConfig([](config::GlobalConfig& c) { c.heartbeat.alive_interval = INT64_MAX; });
  common::time::FakeClock clock;
  deps_.clock = &clock;
  // Two fetches have one gap between them, the one whose length is under test.
  deps_.cycles = 2;
  PluginFeed feed(deps_);
  feed.Run();
  // A deadline that wrapped into the past gave a second fetch with no sleep at all.
  ASSERT_EQ(clock.Sleeps().size(), 1u);
  // A bound rather than an exact value, since the period is too long to represent in full: a
  // signed 64-bit count of nanoseconds, for example, ends at about 292 years, which still passes
  // the 200 asked for here.
  EXPECT_GT(clock.Sleeps()[0], std::chrono::hours(24 * 365 * 200));
}

}  // namespace
}  // namespace agent::cron
