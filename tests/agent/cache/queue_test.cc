#include "agent/cache/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "message/proto3/orvex3/json.h"
#include "tests/agent/cache/fake_transfer.h"
#include "tests/support/agent_env.h"

namespace agent::cache {
namespace {

using testsupport::AgentEnv;
using testsupport::FakeTransfer;

MetricValue value(double v) {
  MetricValue m;
  m.set_metric("m");
  m.set_value(v);
  return m;
}

size_t lineCount(const std::string& dir) {
  size_t n = 0;
  if (!std::filesystem::exists(dir)) return 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    std::string text = testsupport::ReadFile(e.path());
    n += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  return n;
}

struct QueueFixture : ::testing::Test {
  AgentEnv env;
  FakeTransfer transfer;
  common::time::FakeClock clock;
  common::random::FakeRandom zero{{0}};
  Spool spool{{&clock, &zero, &transfer}};
  std::unique_ptr<ReceiveData> queue(int64_t len) {
    return std::make_unique<ReceiveData>(len, QueueDeps{&clock, &zero, &spool, &transfer});
  }
  void set(const std::function<void(agent::config::GlobalConfig&)>& f) {
    agent::config::UpdateConfig(f);
  }
  // Appends one value and sends the batch, then lets a second pass.
  void sendBatches(ReceiveData& q, int n) {
    for (int i = 0; i < n; ++i) {
      q.appendData(value(i));
      q.sendData();
      clock.Advance(std::chrono::seconds(1));
    }
  }
};

TEST_F(QueueFixture, BatchesAtPackageSize) {
  set([](auto& c) { c.package.size = 3; });
  auto q = queue(100);
  for (int i = 0; i < 3; ++i) q->AddData(value(i));
  q->ConsumeOne();
  q->ConsumeOne();
  EXPECT_EQ(transfer.CallCount(false), 0);
  q->ConsumeOne();
  ASSERT_EQ(transfer.Delivered().size(), 1u);
  EXPECT_EQ(transfer.Delivered()[0].size(), 3);
  EXPECT_EQ(q->BatchSize(), 0u);

  set([](auto& c) { c.package.size = 0; });
  q->AddData(value(9));
  q->ConsumeOne();
  EXPECT_EQ(transfer.Delivered().size(), 2u) << "size 0 or less sends every value alone";

  q->sendData(/*onlyIfNotEmpty=*/true);
  EXPECT_EQ(transfer.CallCount(false), 2) << "an empty tick sends nothing";
  EXPECT_EQ(q->Statistics().Snapshot().ReqCount, 2);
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
  EXPECT_EQ(q->Statistics().Snapshot().Dropped, 1);
  q->ConsumeOne();  // 2, not full any more
  q->ConsumeOne();  // 3
  EXPECT_EQ(q->BatchSize(), 2u);
  EXPECT_TRUE(env.LogHas("[cache][StoreMetricValue] receiveQueue len exceed!"));

  auto zeroLen = queue(0);  // no room: every value is handed over and dropped
  std::thread p2([&] { zeroLen->AddData(value(4)); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return zeroLen->WaitingProducers() == 1; }));
  zeroLen->ConsumeOne();
  p2.join();
  EXPECT_EQ(zeroLen->Statistics().Snapshot().Dropped, 1);
  EXPECT_EQ(zeroLen->BatchSize(), 0u);
}

TEST_F(QueueFixture, RetriesCountAndGrayOnlyWhenConfigured) {
  auto q = queue(100);
  auto before = grpc::TransferStatistics().Snapshot();
  transfer.AnswerNext({absl::UnavailableError("down")});
  q->appendData(value(1));
  q->sendData();
  auto after = grpc::TransferStatistics().Snapshot();
  EXPECT_EQ(after.TransferRetryNum - before.TransferRetryNum, 1);
  const QueueSnapshot detector = q->Statistics().Snapshot();
  EXPECT_EQ(detector.FailedCount, 1);
  EXPECT_EQ(detector.SuccessCount, 1);
  EXPECT_EQ(detector.SuccessCountGray + detector.FailedCountGray, 0)
      << "no gray attempt without transfer.gray";
  EXPECT_EQ(after.TransferGrayRetryNum, before.TransferGrayRetryNum);
  auto calls = transfer.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].retry, 0);
  EXPECT_EQ(calls[1].retry, 1)
      << "the retry number reaches the client (only retry 0 logs the body)";
  EXPECT_TRUE(env.LogHas("[cache][sendData] ReceiveData， sender to transfer failed, retry 0"));

  set([](auto& c) { c.transfer.gray = "/gray"; });
  q->appendData(value(2));
  q->sendData();
  EXPECT_EQ(transfer.ValuesDelivered(/*gray=*/true), 1);
  EXPECT_EQ(q->Statistics().Snapshot().SuccessCountGray, 1);
}

// The service refuses a request over its receive limit however often it is sent: a larger batch
// goes as several, each a batch of its own (attempts, retry counter, gray copy, spool), and a
// value too large for any request is dropped and counted.
TEST_F(QueueFixture, ABatchOverTheRequestLimitIsSentAsSeveral) {
  set([](auto& c) { c.transfer.gray = "/gray"; });
  auto q = queue(100);
  const auto before = grpc::TransferStatistics().Snapshot();
  constexpr int kValues = 600;  // about 6 MiB
  for (int i = 0; i < kValues; ++i) {
    MetricValue v = value(i);
    v.set_tags(std::string(10 << 10, 't'));
    q->appendData(std::move(v));
    if (i == 300) {
      MetricValue huge = value(-1);
      huge.set_tags(std::string(grpc::kMaxRequestBytes, 'h'));
      q->appendData(std::move(huge));
    }
  }
  // Part one goes to both services; part two fails its three attempts and is spooled, and
  // still goes to the gray service.
  const absl::Status down = absl::UnavailableError("down");
  transfer.AnswerNext({absl::OkStatus(), absl::OkStatus(), down, down, down, absl::OkStatus()});
  q->sendData();

  auto calls = transfer.Calls();
  ASSERT_EQ(calls.size(), 6u);
  for (const auto& c : calls) {
    ::orvex3::TransferRequest req;
    *req.mutable_metricvalues() = c.batch;
    req.set_sessionid(std::string(36, '0'));
    req.set_ip("127.0.0.2");
    req.set_token("agent-token");
    EXPECT_LE(req.ByteSizeLong(), grpc::kMaxRequestBytes);
  }
  auto valuesOf = [](const std::vector<grpc::MetricValues>& batches) {
    std::set<double> out;
    for (const auto& b : batches) {
      for (const auto& v : b) out.insert(v.value());
    }
    return out;
  };
  std::set<double> all;
  for (int i = 0; i < kValues; ++i) all.insert(i);
  EXPECT_EQ(valuesOf(transfer.Delivered(/*gray=*/true)), all);
  ASSERT_EQ(transfer.Delivered().size(), 1u);
  EXPECT_EQ(transfer.Delivered()[0].size() + lineCount(env.dir().Join("spool")), kValues);
  EXPECT_EQ(q->Statistics().Snapshot().ReqCount, 2) << "two batches for the failure detector";
  EXPECT_EQ(q->Statistics().Snapshot().FailedCount, 3);
  EXPECT_EQ(grpc::TransferStatistics().Snapshot().TransferRetryNum - before.TransferRetryNum, 2);
  EXPECT_EQ(spool.Statistics().Snapshot().DroppedNum, 1);
  EXPECT_TRUE(env.LogHas("[ERROR][cache][sendData] value of 4194326 bytes dropped"));
}

// The consumer appends and sends under two holds of the lock; a timer send in between takes
// its value, and the consumer must then send nothing rather than an empty batch (which would
// count as a success and make an empty gray call).
TEST_F(QueueFixture, TheConsumerNeverSendsAnEmptyBatchAfterATimerSend) {
  set([](auto& c) {
    c.package.size = 1;
    c.transfer.gray = "/gray";
  });
  auto q = queue(100000);
  constexpr int kValues = 3000;
  for (int i = 0; i < kValues; ++i) q->AddData(value(i));
  std::atomic<bool> done{false};
  std::thread timer([&] {
    while (!done) q->sendData(/*onlyIfNotEmpty=*/true);
  });
  for (int i = 0; i < kValues; ++i) q->ConsumeOne();
  done = true;
  timer.join();
  int empty = 0;
  for (const auto& c : transfer.Calls()) empty += c.batch.empty();
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(transfer.ValuesDelivered(false), kValues);
  EXPECT_EQ(transfer.ValuesDelivered(true), kValues);
}

// The names in the file-system root that a spool with an empty directory would write.
std::set<std::string> numericRootNames() {
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator("/")) {
    std::string n = e.path().filename();
    if (!n.empty() && std::all_of(n.begin(), n.end(), ::isdigit)) out.insert(n);
  }
  return out;
}

// An empty spool directory never means the file-system root: a batch with nowhere to go is
// counted as dropped with an ERROR line, and start-up warns about the setting.
TEST_F(QueueFixture, AnEmptySpoolDirectoryDropsAndCounts) {
  struct Case {
    const char* name;
    bool enabled;
    bool gray;
    bool emptyDir, emptyGrayDir;
    bool paused;  // a failure-detector pause is running
    int64_t dropped;
    std::vector<std::string> warns;
  };
  const std::string warnDir = "resend.enabled is set but resend.datadir is empty";
  const std::string warnGray = "transfer.gray is set but resend.datadirgray is empty";
  const std::vector<Case> cases = {
      {"spool on, no datadir", true, false, true, false, false, 1, {warnDir}},
      {"spool off, pause running", false, false, true, false, true, 1, {}},
      {"gray fails, no datadirgray", true, true, false, true, false, 1, {warnGray}},
      {"both empty", true, true, true, true, false, 2, {warnDir, warnGray}},
  };
  const auto rootBefore = numericRootNames();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEnv caseEnv;
    set([&](auto& cfg) {
      cfg.resend.enabled = c.enabled;
      cfg.transfer.gray = c.gray ? "/gray" : "";
      if (c.emptyDir) cfg.resend.datadir = "";
      if (c.emptyGrayDir) cfg.resend.datadirgray = "";
    });
    FakeTransfer down;
    down.AnswerAlways(absl::UnavailableError("down"));
    Spool sp({&clock, &zero, &down});
    ReceiveData q(100, QueueDeps{&clock, &zero, &sp, &down});
    if (c.paused) {
      q.Statistics().StartSleepTime = clock.NowUnix();
      q.Statistics().SleepTime = 30;
    }
    q.appendData(value(1));
    q.sendData();
    EXPECT_EQ(sp.Statistics().Snapshot().DroppedNum, c.dropped);
    EXPECT_TRUE(
        caseEnv.LogHas("[cache][startToStore] no spool directory configured: 1 values dropped"));
    CheckSpoolSettings();
    for (const auto& w : c.warns) EXPECT_TRUE(caseEnv.LogHas(w)) << w;
    if (c.warns.empty()) {
      EXPECT_FALSE(caseEnv.LogHas("[cache][CheckSpoolSettings]"));
    }
  }
  EXPECT_EQ(numericRootNames(), rootBefore) << "nothing written at the file-system root";
}

// A stop during an outage: the batch whose attempts are running, the queued values and those
// of a producer blocked on the full queue all go to the spool (to the gray spool too when a
// gray service is configured), or are counted as dropped when spooling is off.
TEST_F(QueueFixture, AStopSpoolsTheQueueAndTheBatchInFlight) {
  struct Case {
    const char* name;
    bool enabled;
    bool gray;
  };
  const Case cases[] = {
      {"spool on", true, false}, {"spool on, gray", true, true}, {"spool off", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEnv caseEnv;
    set([&](auto& cfg) {
      cfg.package.size = 3;
      cfg.resend.enabled = c.enabled;
      cfg.transfer.gray = c.gray ? "/gray" : "";
    });
    FakeTransfer down;
    down.AnswerAlways(absl::UnavailableError("down"));
    Spool sp({&clock, &zero, &down});
    ReceiveData q(4, QueueDeps{&clock, &zero, &sp, &down});
    ReceiveData::StopCounts counts;
    std::thread stopper, producer;
    down.OnCall([&](int n) {
      if (n != 1) return;
      // While the first attempt of the first batch is in flight: 4 values queued, a producer
      // blocked on the full queue, and the stop.
      for (int i = 3; i < 7; ++i) q.AddData(value(i));
      producer = std::thread([&] { q.AddData(value(7)); });
      ASSERT_TRUE(testsupport::WaitFor([&] { return q.WaitingProducers() == 1; }));
      stopper = std::thread([&] { counts = q.StopAndSpool(); });
      ASSERT_TRUE(testsupport::WaitFor([&] { return q.Stopping(); }));
    });
    for (int i = 0; i < 3; ++i) q.AddData(value(i));
    for (int i = 0; i < 3; ++i) q.ConsumeOne();  // the third sends, and is cut short
    stopper.join();
    producer.join();
    EXPECT_EQ(down.CallCount(false), 1) << "no retry after the stop";
    EXPECT_EQ(down.CallCount(true), 0);
    const size_t spooled = c.enabled ? 8 : 0;
    EXPECT_EQ(lineCount(caseEnv.dir().Join("spool")), spooled);
    EXPECT_EQ(lineCount(caseEnv.dir().Join("spool-gray")), c.gray ? 8u : 0u);
    EXPECT_EQ(counts.spooled, c.enabled ? 5 : 0)
        << "the queued values; the batch was spooled by its send";
    EXPECT_EQ(counts.dropped, c.enabled ? 0 : 8);
  }
}

// The batch timer is a fixed-step ticker: a send that overruns the period is followed at once by
// one merged tick, and the next tick falls on the original grid, not a full period later.
TEST_F(QueueFixture, TheBatchTimerKeepsItsGridAfterASlowSend) {
  // The timer thread lives as long as the process: what it uses is never destroyed.
  auto& clk = *new common::time::ManualClock();
  auto& slow = *new FakeTransfer();
  auto& q = *new ReceiveData(100, QueueDeps{&clk, &zero, new Spool({&clk, &zero, &slow}), &slow});
  slow.OnCall([&](int n) {
    if (n == 1) clk.Advance(std::chrono::seconds(25));  // the send at 10 s ends at 35 s
  });
  q.PackageDataTimer(10);
  ASSERT_TRUE(clk.WaitForSleepers(1));
  q.appendData(value(1));
  clk.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(testsupport::WaitFor([&] { return slow.CallCount(false) == 1; }));
  ASSERT_TRUE(clk.WaitForSleepers(1));  // the merged tick found nothing to send
  q.appendData(value(2));
  clk.Advance(std::chrono::seconds(5));  // 40 s: the grid's next tick
  ASSERT_TRUE(testsupport::WaitFor([&] { return slow.CallCount(false) == 2; }));
}

// Ten batches that fail every attempt pause live sending for 30 s (batches are spooled
// meanwhile, whatever resend.enabled says); ten more after it start 60 s; one success among
// the sends judged next clears it.
TEST_F(QueueFixture, FailureDetectorPausesAndClears) {
  set([](auto& c) { c.resend.enabled = false; });
  auto q = queue(100);
  transfer.AnswerAlways(absl::UnavailableError("down"));
  sendBatches(*q, 10);
  EXPECT_EQ(transfer.CallCount(false), 30);
  EXPECT_EQ(q->Statistics().Snapshot().SleepTime, 30);
  EXPECT_EQ(q->Statistics().Snapshot().StartSleepTime, clock.NowUnix() - 1);
  EXPECT_FALSE(std::filesystem::exists(env.dir().Join("spool"))) << "resend.enabled is off";

  sendBatches(*q, 5);  // inside the pause: no call, spooled
  EXPECT_EQ(transfer.CallCount(false), 30);
  EXPECT_EQ(lineCount(env.dir().Join("spool")), 5u);

  clock.Advance(std::chrono::seconds(30));
  sendBatches(*q, 5);  // the counters reached ten during the pause: judged, pause still running
  sendBatches(*q, 10);
  EXPECT_EQ(q->Statistics().Snapshot().SleepTime, 60);

  clock.Advance(std::chrono::seconds(61));
  sendBatches(*q, 9);
  transfer.AnswerAlways(absl::OkStatus());
  sendBatches(*q, 1);
  EXPECT_EQ(q->Statistics().Snapshot().SleepTime, 0);
  EXPECT_EQ(q->Statistics().Snapshot().StartSleepTime, 0);
}

// The gray service has a detector of its own: while it is paused, the main service still gets
// every batch, the gray copy goes to datadirgray, and each paused batch prints one "===>[gray]"
// line with the detector's state.
TEST_F(QueueFixture, GrayFailureDetectorPausesAndSpoolsToTheGrayDirectory) {
  set([](auto& c) { c.transfer.gray = "/gray"; });
  auto q = queue(100);
  // Main delivers, gray refuses: a fake per service.
  struct ByService : grpc::TransferClient {
    FakeTransfer* main;
    FakeTransfer gray;
    absl::Status Update(MetricValues& v, int retry) override { return main->Update(v, retry); }
    absl::Status UpdateGary(MetricValues& v) override { return gray.UpdateGary(v); }
  } split;
  split.main = &transfer;
  split.gray.AnswerAlways(
      absl::InvalidArgumentError("rpc error: code = INVALID_ARGUMENT desc = x"));
  ReceiveData r(100, QueueDeps{&clock, &zero, &spool, &split});

  sendBatches(r, 10);
  EXPECT_EQ(split.gray.CallCount(true), 30);
  EXPECT_EQ(r.Statistics().Snapshot().SleepTimeGray, 30);
  EXPECT_EQ(r.Statistics().Snapshot().StartSleepTimeGray, clock.NowUnix() - 1);
  EXPECT_EQ(r.Statistics().Snapshot().SleepTime, 0) << "the main service is judged on its own";
  const std::string grayDir = env.dir().Join("spool-gray");
  EXPECT_EQ(lineCount(grayDir), 10u) << "each batch spooled once, after its third failed attempt";
  EXPECT_EQ(lineCount(env.dir().Join("spool")), 0u)
      << "the main service's copies were journaled during the gray outage, and taken out";

  testing::internal::CaptureStdout();
  sendBatches(r, 2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(split.gray.CallCount(true), 30) << "paused: no gray call";
  EXPECT_EQ(transfer.ValuesDelivered(), 12) << "every batch still reached the main service";
  EXPECT_EQ(lineCount(grayDir), 12u);
  const int64_t start = r.Statistics().Snapshot().StartSleepTimeGray;
  EXPECT_EQ(out, "===>[gray] reqNum: 1, success: 0, failed: 0, StartSleepTime: " +
                     std::to_string(start) + ", sleep time: 30\n" +
                     "===>[gray] reqNum: 2, success: 0, failed: 0, StartSleepTime: " +
                     std::to_string(start) + ", sleep time: 30\n");

  // After the pause the gray service is tried again; a success among the sends judged next
  // clears it.
  clock.Advance(std::chrono::seconds(30));
  split.gray.AnswerAlways(absl::OkStatus());
  split.gray.AnswerNext({absl::UnavailableError("down")});
  sendBatches(r, 8);
  EXPECT_EQ(split.gray.ValuesDelivered(true), 8);
  EXPECT_EQ(r.Statistics().Snapshot().SleepTimeGray, 0);
  EXPECT_EQ(r.Statistics().Snapshot().StartSleepTimeGray, 0);
}

}  // namespace
}  // namespace agent::cache

namespace agent::cache {
namespace {

std::vector<double> journalValues(const std::string& path) {
  std::vector<double> out;
  if (!std::filesystem::exists(path)) return out;
  std::string text = testsupport::ReadFile(path);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    message::proto3::orvex3::MetricValue v;
    if (message::proto3::orvex3::FromJson(text.substr(start, end - start), v).ok()) {
      out.push_back(v.value());
    }
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// During an outage every value held is on disk: the batch from its first failed attempt on, the
// values queued during the retry pauses within a pause step; the spooled batch then leaves the
// journal, and the journal goes once the service answers. While it answers, nothing is written.
TEST_F(QueueFixture, AnOutageKeepsEveryValueHeldInTheJournal) {
  common::random::FakeRandom one{{1}};  // 1 s retry pauses
  Spool sp({&clock, &one, &transfer});
  ReceiveData q(100, QueueDeps{&clock, &one, &sp, &transfer});
  const std::string journal = env.dir().Join("spool") + "/" + kJournalName;
  std::vector<std::vector<double>> seen;  // the journal before each call
  transfer.OnCall([&](int n) {
    seen.push_back(journalValues(journal));
    if (n == 2) {
      q.AddData(value(10));
      q.AddData(value(11));
    } else if (n == 3) {
      q.AddData(value(12));
    }
  });
  q.appendData(value(0));
  q.sendData();  // call 1, delivered

  transfer.AnswerAlways(absl::UnavailableError("down"));
  for (int i = 1; i <= 3; ++i) q.appendData(value(i));
  q.sendData();  // calls 2 to 4 fail; the batch is spooled
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].empty() && seen[1].empty()) << "nothing journaled while the service answers";
  EXPECT_EQ(seen[2], (std::vector<double>{1, 2, 3, 10, 11}));
  EXPECT_EQ(seen[3], (std::vector<double>{1, 2, 3, 10, 11, 12}));
  EXPECT_EQ(journalValues(journal), (std::vector<double>{10, 11, 12}));
  EXPECT_EQ(lineCount(env.dir().Join("spool")), 3u + 3u) << "the spooled batch and the journal";

  transfer.AnswerAlways(absl::OkStatus());
  for (int i = 0; i < 3; ++i) q.ConsumeOne();
  q.sendData();
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(transfer.Delivered().back().size(), 3);
}

// A journal a crash left behind becomes spool lines when the queue starts.
TEST_F(QueueFixture, AJournalLeftBehindIsSpooledAtStart) {
  const std::string dir = env.dir().Join("spool");
  std::filesystem::create_directories(dir);
  MetricValues held;
  for (int i = 0; i < 3; ++i) *held.Add() = value(i);
  ASSERT_TRUE(spool.AppendJournal(dir + "/" + kJournalName, held));
  auto q = queue(100);
  q->RecoverJournals();
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + kJournalName));
  EXPECT_EQ(journalValues(dir + "/" + std::to_string(clock.NowUnix())),
            (std::vector<double>{0, 1, 2}));
}

}  // namespace
}  // namespace agent::cache
