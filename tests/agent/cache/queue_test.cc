#include "agent/cache/queue.h"

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/agent_env.h"

namespace agent::cache {
namespace {

using testsupport::AgentEnv;
using tools::transfer_sink::Behaviour;
using tools::transfer_sink::TransferSink;

MetricValue value(double v) {
  MetricValue m;
  m.set_metric("m");
  m.set_value(v);
  return m;
}

struct QueueFixture : ::testing::Test {
  AgentEnv env;
  TransferSink sink;
  common::time::FakeClock clock;
  common::random::FakeRandom zero{{0}};
  Spool spool{{&clock, &zero}};
  void SetUp() override {
    ASSERT_TRUE(sink.Start());
    env.UseTransfer(sink);
  }
  std::unique_ptr<ReceiveData> queue(int64_t len) {
    return std::make_unique<ReceiveData>(len, QueueDeps{&clock, &zero, &spool});
  }
  void set(const std::function<void(agent::config::GlobalConfig&)>& f) { agent::config::UpdateConfig(f); }
};

TEST_F(QueueFixture, BatchesAtPackageSize) {
  set([](auto& c) { c.package.size = 3; });
  auto q = queue(100);
  for (int i = 0; i < 3; ++i) q->AddData(value(i));
  q->ConsumeOne();
  q->ConsumeOne();
  EXPECT_EQ(sink.Calls(), 0);
  q->ConsumeOne();
  ASSERT_EQ(sink.Updates().size(), 1u);
  EXPECT_EQ(sink.Updates()[0].metricvalues_size(), 3);
  EXPECT_EQ(q->BatchSize(), 0u);

  set([](auto& c) { c.package.size = 0; });
  q->AddData(value(9));
  q->ConsumeOne();
  EXPECT_EQ(sink.Updates().size(), 2u) << "size 0 or less sends every value alone";

  q->sendData(/*onlyIfNotEmpty=*/true);
  EXPECT_EQ(sink.Calls(), 2) << "an empty tick sends nothing";
  EXPECT_EQ(q->ReqCount, 2);
}

TEST_F(QueueFixture, DropsOnlyWhenProducersWait) {
  set([](auto& c) { c.package.size = 1000; });
  auto q = queue(2);
  q->AddData(value(1));
  q->AddData(value(2));
  std::thread producer([&] { q->AddData(value(3)); });  // waits: the queue is full
  ASSERT_TRUE(testsupport::WaitFor([&] { return q->WaitingProducers() == 1; }));
  q->ConsumeOne();  // takes 1; 3 moves in; still full: dropped
  producer.join();
  EXPECT_EQ(q->Dropped, 1);
  q->ConsumeOne();  // 2, not full any more
  q->ConsumeOne();  // 3
  EXPECT_EQ(q->BatchSize(), 2u);
  EXPECT_TRUE(env.LogHas("[cache][StoreMetricValue] receiveQueue len exceed!"));

  auto zeroLen = queue(0);  // no room: every value is handed over and dropped
  std::thread p2([&] { zeroLen->AddData(value(4)); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return zeroLen->WaitingProducers() == 1; }));
  zeroLen->ConsumeOne();
  p2.join();
  EXPECT_EQ(zeroLen->Dropped, 1);
  EXPECT_EQ(zeroLen->BatchSize(), 0u);
}

TEST_F(QueueFixture, RetriesCountAndGrayOnlyWhenConfigured) {
  auto q = queue(100);
  int64_t retries = grpc::TransferRetryNum, grayRetries = grpc::TransferGrayRetryNum;
  sink.SetBehaviour({.refuseFirst = 1});
  q->appendData(value(1));
  q->sendData();
  EXPECT_EQ(grpc::TransferRetryNum - retries, 1);
  EXPECT_EQ(q->FailedCount, 1);
  EXPECT_EQ(q->SuccessCount, 1);
  EXPECT_EQ(q->SuccessCountGray + q->FailedCountGray, 0) << "no gray attempt without transfer.gray";
  EXPECT_EQ(grpc::TransferGrayRetryNum, grayRetries);
  EXPECT_TRUE(env.LogHas("[cache][sendData] ReceiveData， sender to transfer failed, retry 0"));

  TransferSink gray;
  ASSERT_TRUE(gray.Start());
  AgentEnv::Register("transfergray", {&gray});
  set([](auto& c) { c.transfer.gray = "/gray"; });
  q->appendData(value(2));
  q->sendData();
  EXPECT_EQ(gray.ValuesReceived(), 1);
  EXPECT_EQ(q->SuccessCountGray, 1);
}

// Ten batches that fail every attempt pause live sending for 30 s (batches are spooled
// meanwhile, whatever resend.enabled says); ten more after it start 60 s; one success among
// the sends judged next clears it.
TEST_F(QueueFixture, FailureDetectorPausesAndClears) {
  set([](auto& c) { c.resend.enabled = false; });
  auto q = queue(100);
  sink.SetBehaviour({.errorCode = ::grpc::StatusCode::UNAVAILABLE});
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      q->appendData(value(i));
      q->sendData();
      clock.Advance(std::chrono::seconds(1));
    }
  };
  send(10);
  EXPECT_EQ(sink.Calls(), 30);
  EXPECT_EQ(q->SleepTime, 30);
  EXPECT_EQ(q->StartSleepTime, clock.NowUnix() - 1);
  EXPECT_FALSE(std::filesystem::exists(env.dir().Join("spool"))) << "resend.enabled is off";

  send(5);  // inside the pause: no call, spooled
  EXPECT_EQ(sink.Calls(), 30);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.dir().Join("spool")),
                          std::filesystem::directory_iterator()),
            1);

  clock.Advance(std::chrono::seconds(30));
  send(5);  // the counters reached ten during the pause: judged, pause still running
  send(10);
  EXPECT_EQ(q->SleepTime, 60);

  clock.Advance(std::chrono::seconds(61));
  send(9);
  sink.SetBehaviour({});
  send(1);
  EXPECT_EQ(q->SleepTime, 0);
  EXPECT_EQ(q->StartSleepTime, 0);
}

}  // namespace
}  // namespace agent::cache
