#include "agent/cache/queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include "agent/cache/journal_line.h"
#include "message/proto3/orvex3/json.h"
#include "orvex3_full.pb.h"
#include "tests/agent/cache/fake_transfer.h"
#include "tests/agent/cache/file_size_limit.h"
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

// Lines of the spool files (journals left out).
size_t lineCount(const std::string& dir) {
  size_t n = 0;
  if (!std::filesystem::exists(dir)) return 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (IsJournalName(e.path().filename())) continue;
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
    EXPECT_EQ(counts.spooled, c.enabled ? 8 : 0) << "the batch cut short and the queued values";
    EXPECT_EQ(counts.dropped, c.enabled ? 0 : 8);
    EXPECT_EQ(counts.kept, 0);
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

std::vector<double> spoolValues(const std::string& dir) {
  std::vector<double> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (IsJournalName(e.path().filename())) continue;
    std::string text = testsupport::ReadFile(e.path());
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      message::proto3::orvex3::MetricValue v;
      if (message::proto3::orvex3::FromJson(text.substr(start, end - start), v).ok()) {
        out.push_back(v.value());
      }
      start = end == std::string::npos ? text.size() : end + 1;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What a start after kill -9 would recover from a journal as it is now: its text is
// recovered in a directory of its own.
std::vector<double> recovered(const std::string& journalText) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.Join(kJournalName), journalText);
  common::time::FakeClock clock;
  Spool sp({&clock});
  Journal j;
  j.Init(&sp, &clock, dir.path(), kJournalName);
  j.Recover();
  return spoolValues(dir.path());
}

// Every value the queue accepted is on disk once its journal is flushed, also while a send
// hangs (the flush takes none of the queue's locks); a delivered or spooled batch leaves it,
// and what kill -9 would leave behind is recovered as exactly the values not settled.
TEST_F(QueueFixture, WhatTheQueueAcceptedStaysInTheJournalUntilSettled) {
  set([](auto& c) { c.package.size = 3; });
  auto q = queue(100);
  const std::string journal = env.dir().Join("spool") + "/" + kJournalName;
  std::string duringCall;  // the journal while the first send hangs
  transfer.OnCall([&](int n) {
    if (n != 1) return;
    q->AddData(value(10));
    q->AddData(value(11));
    q->FlushJournals();  // the flush thread, meanwhile
    duringCall = testsupport::ReadFile(journal);
  });
  for (int i = 0; i < 3; ++i) q->AddData(value(i));
  q->FlushJournals();
  for (int i = 0; i < 3; ++i) q->ConsumeOne();  // the third sends: delivered
  EXPECT_EQ(recovered(duringCall), (std::vector<double>{0, 1, 2, 10, 11}));
  EXPECT_EQ(recovered(testsupport::ReadFile(journal)), (std::vector<double>{10, 11}));

  // An outage: the next batch fails its attempts and is spooled, and leaves the journal.
  transfer.AnswerAlways(absl::UnavailableError("down"));
  q->AddData(value(12));
  for (int i = 0; i < 3; ++i) q->ConsumeOne();
  EXPECT_EQ(spoolValues(env.dir().Join("spool")), (std::vector<double>{10, 11, 12}));
  q->FlushJournals();
  EXPECT_EQ(std::filesystem::file_size(journal), Journal::kHeaderLen);
}

// A journal an earlier version left (no settled mark) becomes spool lines when the queue
// starts.
TEST_F(QueueFixture, AJournalLeftBehindIsSpooledAtStart) {
  const std::string dir = env.dir().Join("spool");
  std::filesystem::create_directories(dir);
  std::string text;
  for (int i = 0; i < 3; ++i) text += *message::proto3::orvex3::ToJson(value(i)) + "\n";
  testsupport::WriteFile(dir + "/" + kJournalName, text);
  auto q = queue(100);
  q->RecoverJournals();
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + kJournalName));
  EXPECT_EQ(spoolValues(dir), (std::vector<double>{0, 1, 2}));
}

// A stop while the spool has no room: nothing is counted as spooled or dropped, the queue stays
// in the journal, a start that still finds no room keeps it, and the first start with room
// spools it. The state is logged once when it begins and once when it ends.
TEST_F(QueueFixture, AStopWithNoRoomKeepsTheQueueInTheJournalUntilSpaceReturns) {
  const std::string dir = env.dir().Join("spool");
  auto q = queue(100);
  for (int i = 0; i < 5; ++i) q->AddData(value(i));
  q->ConsumeOne();
  q->ConsumeOne();
  q->FlushJournals();
  // The current spool file already ends at the limit (sparse: it takes no room).
  constexpr off_t kLimit = off_t{1} << 30;
  const std::string full = dir + "/" + std::to_string(clock.NowUnix());
  testsupport::WriteFile(full, "");
  ASSERT_EQ(::truncate(full.c_str(), kLimit), 0);
  ReceiveData::StopCounts counts;
  {
    testsupport::FileSizeLimit limit(kLimit);
    ASSERT_TRUE(limit.ok());
    counts = q->StopAndSpool();
    queue(100)->RecoverJournals();
  }
  EXPECT_EQ(counts.spooled, 0);
  EXPECT_EQ(counts.dropped, 0);
  EXPECT_EQ(counts.kept, 5);
  EXPECT_TRUE(env.LogHas("5 values could not be spooled (write "));
  EXPECT_EQ(std::filesystem::file_size(full), static_cast<uintmax_t>(kLimit));

  std::filesystem::remove(full);  // room again
  queue(100)->RecoverJournals();
  EXPECT_EQ(spoolValues(dir), (std::vector<double>{0, 1, 2, 3, 4}));
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_FALSE(IsJournalName(e.path().filename())) << e.path();
  }
  const std::string log = env.Log();
  const std::string began = "[cache][spool] " + dir + ": no room (File too large)";
  EXPECT_NE(log.find(began), std::string::npos) << log;
  EXPECT_EQ(log.find(began), log.rfind(began)) << "logged once";
  EXPECT_TRUE(env.LogHas("[cache][spool] " + dir + ": room again after ")) << log;
}

// A stop on a disk full for both: what the journal had written is kept for the next start,
// what it had not yet written ends with the process and is counted as dropped, not as kept.
TEST_F(QueueFixture, AStopKeepsOnlyWhatTheJournalHadWritten) {
  const std::string dir = env.dir().Join("spool");
  const std::string journal = dir + "/" + kJournalName;
  auto q = queue(100);
  // Large lines: the file-size limit below is the journal's size, and the log file, which the
  // limit binds too, must stay under it.
  auto big = [](double v) {
    MetricValue m = value(v);
    m.set_tags(std::string(256 << 10, 't'));
    return m;
  };
  for (int i = 0; i < 3; ++i) q->AddData(big(i));
  q->FlushJournals();
  const off_t limit = static_cast<off_t>(std::filesystem::file_size(journal));
  const std::string full = dir + "/" + std::to_string(clock.NowUnix());
  testsupport::WriteFile(full, "");
  ASSERT_EQ(::truncate(full.c_str(), limit), 0);
  ReceiveData::StopCounts counts;
  {
    testsupport::FileSizeLimit fsize(limit);
    ASSERT_TRUE(fsize.ok());
    q->AddData(big(3));
    q->AddData(big(4));
    counts = q->StopAndSpool();
  }
  EXPECT_EQ(counts.spooled, 0);
  EXPECT_EQ(counts.kept, 3);
  EXPECT_EQ(counts.dropped, 2);
  EXPECT_TRUE(env.LogHas("3 values could not be spooled (write ")) << env.Log();
  EXPECT_TRUE(env.LogHas("): kept in " + journal + " for the next start")) << env.Log();
  EXPECT_TRUE(env.LogHas("nor written to " + journal + ": dropped")) << env.Log();
  EXPECT_EQ(q->Statistics().GivenUp.load(), 2);

  std::filesystem::remove(full);
  queue(100)->RecoverJournals();
  EXPECT_EQ(spoolValues(dir), (std::vector<double>{0, 1, 2}));
}

// With the service down and no room in the spool, a failed batch is held (and stays in the
// journal) rather than given up; once there is room a later send spools it.
TEST_F(QueueFixture, ABatchTheSpoolCannotTakeIsHeldUntilThereIsRoom) {
  set([](auto& c) { c.package.size = 3; });
  transfer.AnswerAlways(absl::UnavailableError("down"));
  const std::string dir = env.dir().Join("spool");
  const std::string journal = dir + "/" + kJournalName;
  auto q = queue(100);
  for (int i = 0; i < 3; ++i) q->AddData(value(i));
  q->FlushJournals();
  constexpr off_t kLimit = off_t{1} << 30;
  const std::string full = dir + "/" + std::to_string(clock.NowUnix());
  testsupport::WriteFile(full, "");
  ASSERT_EQ(::truncate(full.c_str(), kLimit), 0);
  {
    testsupport::FileSizeLimit limit(kLimit);
    ASSERT_TRUE(limit.ok());
    for (int i = 0; i < 3; ++i) q->ConsumeOne();
    q->sendData(/*onlyIfNotEmpty=*/true);  // a tick within the retry interval: not tried
  }
  EXPECT_EQ(q->Lane(false).held, 3);
  EXPECT_EQ(recovered(testsupport::ReadFile(journal)), (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(q->Statistics().Snapshot().GivenUp, 0);

  std::filesystem::remove(full);
  clock.Advance(std::chrono::seconds(11));
  q->sendData(/*onlyIfNotEmpty=*/true);
  EXPECT_EQ(q->Lane(false).held, 0);
  EXPECT_EQ(spoolValues(dir), (std::vector<double>{0, 1, 2}));
  const SpoolDir::Figures figures = spool.Dir(dir);
  EXPECT_FALSE(figures.noRoom);
  EXPECT_EQ(figures.spooled, 3);
  EXPECT_EQ(figures.dropped, 0);
  EXPECT_EQ(figures.files, 1);
  EXPECT_EQ(std::filesystem::file_size(journal), Journal::kHeaderLen);
}

// The journal's own encoder must write exactly the JSON form's bytes: recovery and the spool
// read them back with the generic decoder, and a line that differs is a value changed on disk.
TEST(JournalLine, WritesTheBytesOfTheJsonForm) {
  struct Case {
    std::string metric, endpoint, tags, type;
    double value;
    int64_t timestamp, frequency;
    bool plain;  // every text ASCII without control characters, quote or backslash
  };
  const double inf = std::numeric_limits<double>::infinity();
  const int64_t big = std::numeric_limits<int64_t>::max(),
                small = std::numeric_limits<int64_t>::min();
  const std::vector<Case> cases = {
      {"sys.cpu.idle", "127.0.0.2", "core=0,mode=idle", "gauge", 97.5, 1765800000, 60, true},
      {"", "", "", "", 0, 0, 0, true},
      {"m", "", "", "", -0.0, -1, small, true},
      {"m", "e", "t", "c", 0.1, big, 1, true},
      {"m", "", "", "", 1e21, 0, 0, true},
      {"m", "", "", "", 1e-7, 0, 0, true},
      {"m", "", "", "", 5e-324, 0, 0, true},
      {"m", "", "", "", 1.7976931348623157e308, 0, 0, true},
      {"m", "", "", "", -2.0, 0, 0, true},
      {"m", "", "", "", 123456789012345678.0, 0, 0, true},
      {"a/b <x> ~", "", "", "", 1, 0, 0, true},
      {"m", "", "dev=\"sda\"", "", 1, 0, 0, false},
      {"m", "", "path=C:\\x", "", 1, 0, 0, false},
      {"m", "line\nbreak\ttab\r\b\f", "", "", 1, 0, 0, false},
      {"m", "", "\x01\x1f", "", 1, 0, 0, false},
      {"m\x7f", "", "", "", 1, 0, 0, true},
      {"caf\xc3\xa9", "", "", "", 1, 0, 0, false},
      {"m", "", "bad=\xff\xfe", "", 1, 0, 0, false},
      {"m", "", "", "\xe2\x82", 1, 0, 0, false},
  };
  for (const auto& c : cases) {
    MetricValue v;
    v.set_metric(c.metric);
    v.set_endpoint(c.endpoint);
    v.set_tags(c.tags);
    v.set_metrictype(c.type);
    v.set_value(c.value);
    v.set_timestamp(c.timestamp);
    v.set_frequency(c.frequency);
    std::string want = "x", got = "x";
    ASSERT_TRUE(message::proto3::orvex3::AppendJson(v, want));
    bool valid = !c.plain;
    EXPECT_TRUE(AppendValueJson(v, got, &valid));
    EXPECT_EQ(got, want) << c.metric << " " << c.tags;
    EXPECT_EQ(valid, c.plain) << want;
  }
  for (double bad : {std::nan(""), inf, -inf}) {
    std::string out = "x";
    bool valid = true;
    EXPECT_FALSE(AppendValueJson(value(bad), out, &valid));
    EXPECT_EQ(out, "x");
    EXPECT_FALSE(valid);
  }
}

// Several values taken at once are taken as that many single takes would take them: in
// order, blocked producers' values moved in, "still full" where a producer was waiting, each
// with the word on its text it was put with.
TEST(BoundedQueueTest, ABunchTakesAsSingleTakesWould) {
  BoundedQueue q(2);
  auto noop = [](uint64_t) {};
  q.Put(value(1), noop, /*validText=*/true);
  q.Put(value(2), noop, /*validText=*/false);
  std::thread p3([&] { q.Put(value(3), noop, /*validText=*/true); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return q.Waiting() == 1; }));
  std::thread p4([&] { q.Put(value(4), noop, /*validText=*/false); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return q.Waiting() == 2; }));
  std::vector<BoundedQueue::Taken> out;
  std::string bytes;
  EXPECT_EQ(q.TakeSome(3, out, bytes), 3u);
  p3.join();
  p4.join();
  EXPECT_EQ(q.TakeSome(10, out, bytes), 1u);
  EXPECT_EQ(q.TakeSome(10, out, bytes), 0u);
  ASSERT_EQ(out.size(), 4u);
  const bool full[] = {true, true, false, false}, valid[] = {true, false, true, false};
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].seq, i + 1);
    MetricValue v;
    ASSERT_TRUE(BoundedQueue::Decode(out[i], v));
    EXPECT_EQ(v.value(), static_cast<double>(i + 1));
    EXPECT_EQ(out[i].stillFull, full[i]) << i;
    EXPECT_EQ(out[i].validText, valid[i]) << i;
  }
}

// The queue holds a value as its own flat encoding: every field comes back as it went in,
// invalid UTF-8, empty texts and extreme numbers included, also across the queue's chunks and
// into a message that held a larger value before. A field added to the message must be added
// to the encoding: the count below fails until it is.
TEST(BoundedQueueTest, AValueComesBackAsItWentIn) {
  ASSERT_EQ(orvex3_full::TransferRequest_MetricValue::descriptor()->field_count(), 7)
      << "a new field of MetricValue needs its place in the queue's encoding";
  std::vector<MetricValue> in;
  MetricValue v = value(-0.0);
  v.set_tags("a=\xff\xfe");
  v.set_timestamp(std::numeric_limits<int64_t>::min());
  v.set_frequency(std::numeric_limits<int64_t>::max());
  v.set_metrictype("counter");
  in.push_back(v);
  in.push_back(MetricValue());  // every field empty or zero
  v = value(std::numeric_limits<double>::denorm_min());
  v.set_tags(std::string(40000, 't'));  // across chunks
  in.push_back(v);
  in.push_back(value(std::nan("")));
  BoundedQueue q(10);
  for (const auto& m : in) ASSERT_TRUE(q.Put(m));
  std::vector<BoundedQueue::Taken> out;
  std::string bytes;
  ASSERT_EQ(q.TakeSome(10, out, bytes), in.size());
  MetricValue reused = value(9);
  reused.set_tags(std::string(50000, 'x'));
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(BoundedQueue::Decode(out[i], reused));
    EXPECT_EQ(reused.SerializeAsString(), in[i].SerializeAsString());
  }
  BoundedQueue::Taken torn = out[0];
  torn.bytes.remove_suffix(1);
  EXPECT_FALSE(BoundedQueue::Decode(torn, reused));
}

// A batch is checked for invalid UTF-8 unless the journal saw every value's text to be plain
// ASCII as it was added: with the journal off, or one bad value, it is repaired as sent.
TEST_F(QueueFixture, TextIsRepairedUnlessTheJournalSawItPlain) {
  for (bool journal : {true, false}) {
    SCOPED_TRACE(journal);
    set([&](auto& c) {
      c.package.size = 2;
      c.resend.enabled = journal;
    });
    auto q = queue(100);
    ASSERT_EQ(q->Lane(false).journaled, journal);
    auto& repaired = grpc::TransferStatistics().InvalidUtf8Fields;
    const int64_t before = repaired.load();
    MetricValue bad = value(1);
    bad.set_tags("a=\xff");
    q->AddData(value(0));
    q->AddData(bad);
    q->ConsumeOne();
    q->ConsumeOne();
    auto sent = transfer.Delivered();
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent.back().size(), 2);
    EXPECT_EQ(sent.back()[1].tags(), "a=\xef\xbf\xbd");
    EXPECT_GE(repaired.load() - before, 1);
  }
}

// A flush that cannot write puts its lines back in front of those added meanwhile; the next
// writes each unsettled line once, in order, and none settled before it was written. Short
// lines, lines that share the journal's buffer chunks and lines longer than a chunk.
TEST(JournalTest, AFailedFlushIsWrittenWholeAndInOrderLater) {
  for (size_t tags : {size_t{0}, Journal::kChunkBytes / 3, Journal::kChunkBytes + 1000}) {
    SCOPED_TRACE(tags);
    testsupport::TempDir dir;
    common::time::FakeClock clock;
    Spool sp({&clock});
    Journal j;
    j.Init(&sp, &clock, dir.path(), kJournalName);
    auto line = [&](double v) {
      MetricValue m = value(v);
      m.set_tags(std::string(tags, 't'));
      std::string s;
      EXPECT_TRUE(AppendValueJson(m, s));
      return s + "\n";
    };
    j.Add(1, line(1));
    EXPECT_FALSE(j.Flush());
    const std::string path = dir.Join(kJournalName);
    {
      testsupport::FileSizeLimit limit(static_cast<off_t>(std::filesystem::file_size(path)));
      ASSERT_TRUE(limit.ok());
      for (int i = 2; i <= 4; ++i) j.Add(i, line(i));
      j.SettleThrough(2);
      EXPECT_TRUE(j.Flush());
      EXPECT_EQ(j.Stats().pendingLines, 2);
      j.Add(5, line(5));
      j.Add(6, line(6));
      EXPECT_TRUE(j.Flush());
    }
    EXPECT_FALSE(j.Flush());
    EXPECT_EQ(j.Stats().pendingLines, 0);
    EXPECT_EQ(recovered(testsupport::ReadFile(path)), (std::vector<double>{3, 4, 5, 6}));
    j.Add(7, line(7));
    j.SettleThrough(6);
    EXPECT_FALSE(j.Flush());
    EXPECT_EQ(recovered(testsupport::ReadFile(path)), (std::vector<double>{7}));
  }
}

}  // namespace
}  // namespace agent::cache
