/*
 * Checks the heartbeat at two levels. The loop in UpdateHeartbeatAlive runs on a fake clock with
 * Recorder in place of the remote call, which exposes the period, the sequence of counts and the
 * behaviour on failure. MineHeartbeatAlive is then called over real gRPC against a local sink,
 * first while it is up and again after it has stopped.
 */
#include "agent/cron/heartbeat.h"

#include <gtest/gtest.h>

#include "agent/grpc/heartbeat.h"
#include "tests/support/agent_env.h"

namespace agent::cron {
namespace {

using testsupport::AgentEnv;

struct Recorder {
  std::vector<int64_t> counts;
  std::set<int64_t> failing;
  // The returned options hold a pointer to this Recorder, so it must stay in place until the loop
  // has ended. The start value is the count before the first beat: 0 makes the first one 1.
  HeartbeatOptions Options(common::time::Clock* clock, int64_t beats, int64_t start = 0) {
    HeartbeatOptions o;
    o.clock = clock;
    o.beats = beats;
    o.startCount = start;
    o.call = [this](int64_t c) -> absl::StatusOr<::orvex3::HeartbeatAliveResponse> {
      // Recorded before the failure check, so failed beats appear in counts too.
      counts.push_back(c);
      if (failing.count(c)) return absl::UnavailableError("down");
      ::orvex3::HeartbeatAliveResponse r;
      r.set_count(c);
      return r;
    };
    return o;
  }
};

TEST(Heartbeat, PeriodCountsAndWrap) {
  AgentEnv env;
  for (auto [interval, want] : {std::pair<int64_t, int64_t>{0, 60}, {-5, 60}, {10, 10}}) {
    agent::config::UpdateConfig(
        [&](agent::config::GlobalConfig& c) { c.heartbeat.alive_interval = interval; });
    common::time::FakeClock clock;
    Recorder rec;
    UpdateHeartbeatAlive(rec.Options(&clock, 3));
    EXPECT_EQ(rec.counts, (std::vector<int64_t>{1, 2, 3}));
    // Three beats take three sleeps, each of the full period; 0 and -5 fall back to 60 seconds.
    EXPECT_EQ(clock.Sleeps(),
              std::vector<common::time::Clock::Duration>(3, std::chrono::seconds(want)));
  }
  common::time::FakeClock clock;
  Recorder rec;
  // Starting at 518399, the first beat still sends 518400; only then is the count reset, so the
  // next one sends 1.
  UpdateHeartbeatAlive(rec.Options(&clock, 2, 518399));
  EXPECT_EQ(rec.counts, (std::vector<int64_t>{518400, 1}));
  EXPECT_TRUE(env.LogHas(
      "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!"));

  Recorder gaps;
  // Three failures in a row neither end the loop nor hold the count back: a failed number is not
  // sent again, and beat 5 succeeds as usual.
  gaps.failing = {2, 3, 4};
  UpdateHeartbeatAlive(gaps.Options(&clock, 5));
  EXPECT_EQ(gaps.counts, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(
      env.LogHas("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 4: down"));
  EXPECT_TRUE(env.LogHas("[cron][UpdateHeartbeatAlive] Count 5 alive signal got response"));
}

TEST(Heartbeat, RealCallReachesTheChosenServer) {
  AgentEnv env;
  tools::transfer_sink::TransferSink hbs;
  ASSERT_TRUE(hbs.Start());
  AgentEnv::Register("heartbeatns", {&hbs});
  auto resp = agent::grpc::MineHeartbeatAlive(7);
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_EQ(resp->count(), 7);
  ASSERT_EQ(hbs.Heartbeats().size(), 1u);
  EXPECT_EQ(hbs.Heartbeats()[0].ip(), "127.0.0.2");
  EXPECT_EQ(hbs.Heartbeats()[0].count(), 7);
  // The expected text stops at the time stamp, whose value differs from run to run.
  EXPECT_TRUE(env.LogHas("[grpc][MineHeartbeatAlive] response from hbs " + hbs.Address() +
                         R"(,body: {"Ip":"127.0.0.2","Count":7,"TimeStamp":)"));
  // The registration is left in place, so the second call still picks this address and fails on
  // the connection, not on finding a server.
  hbs.Stop();
  auto down = agent::grpc::MineHeartbeatAlive(8);
  ASSERT_FALSE(down.ok());
  // The same text form as the transfer client's errors.
  EXPECT_NE(std::string(down.status().message()).find("rpc error: code = UNAVAILABLE desc = "),
            std::string::npos)
      << down.status();
  EXPECT_TRUE(env.LogHas("[grpc][MineHeartbeatAlive]get response from hbs " + hbs.Address() +
                         " failed: rpc error: code = UNAVAILABLE"));
}

}  // namespace
}  // namespace agent::cron
