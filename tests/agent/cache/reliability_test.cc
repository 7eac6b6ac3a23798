// Delivery under failure, in real time: an outage of the transfer service loses nothing while
// the spool is on, and a writer killed in the middle of spooling leaves nothing undeliverable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "agent/cache/queue.h"
#include "message/proto3/orvex3/json.h"
#include "tests/support/agent_env.h"

namespace agent::cache {
namespace {

using testsupport::AgentEnv;
using tools::transfer_sink::TransferSink;

std::set<int64_t> receivedValues(TransferSink& sink) {
  std::set<int64_t> out;
  for (const auto& u : sink.Updates()) {
    for (const auto& v : u.metricvalues()) out.insert(static_cast<int64_t>(v.value()));
  }
  return out;
}

// A spool file with something in it (the in-flight journal does not count).
bool anySpoolFile(const std::string& dir) {
  if (!std::filesystem::exists(dir)) return false;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (IsJournalName(e.path().filename())) continue;
    if (std::filesystem::file_size(e.path()) > 0) return true;
  }
  return false;
}

// No spool file left (the live journal stays).
bool emptyDir(const std::string& dir) {
  if (!std::filesystem::exists(dir)) return true;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (!IsJournalName(e.path().filename())) return false;
  }
  return true;
}

// The outage is shaped by what the agent does, not by sleeps: the service goes down once some
// values arrived, and comes back once a batch failed and went to the spool.
TEST(Reliability, NothingLostAcrossAnOutage) {
  AgentEnv env;
  auto& sink = *new TransferSink();  // the threads above may still call it at exit
  ASSERT_TRUE(sink.Start());
  env.UseTransfer(sink);
  agent::config::UpdateConfig([](agent::config::GlobalConfig& c) {
    c.package.size = 100;
    c.resend.splittime = 1;
    c.resend.retentiontime = 3600;
    c.transfer.timeout = 1;
  });
  const std::string spoolDir = env.dir().Join("spool");
  // Their threads run for the life of the process, as in the agent: never destroyed.
  auto* zero = new common::random::FakeRandom({0});  // no random pauses; real time otherwise
  auto& spool = *new Spool({nullptr, zero});
  auto& queue = *new ReceiveData(100000, {nullptr, zero, &spool});
  queue.StoreMetricValue(100000);
  queue.PackageDataTimer(1);
  auto& seconds = *new common::time::SecondLoop();
  spool.FillPointTimmer(spoolDir, seconds);
  seconds.Start("every-second");

  constexpr int kValues = 6000;
  int next = 0;
  auto produce = [&](int n) {
    for (int end = next + n; next < end; ++next) {
      MetricValue v;
      v.set_metric("sys.host.outage.test");
      v.set_value(next + 1);
      queue.AddData(std::move(v));
    }
  };
  const int64_t retriesBefore = grpc::TransferStatistics().Snapshot().TransferRetryNum;
  produce(kValues / 3);
  ASSERT_TRUE(sink.WaitForValues(100, std::chrono::seconds(30)));
  sink.Stop();
  produce(kValues / 3);
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return anySpoolFile(spoolDir); }, std::chrono::seconds(60)))
      << "no batch went to the spool during the outage";
  EXPECT_GT(grpc::TransferStatistics().Snapshot().TransferRetryNum, retriesBefore)
      << "no send failed during the outage";
  EXPECT_TRUE(env.LogHas("[cache][sendData] ReceiveData， sender to transfer failed, retry 2"));
  ASSERT_TRUE(sink.Start());
  produce(kValues - next);

  ASSERT_TRUE(testsupport::WaitFor([&] { return receivedValues(sink).size() == kValues; },
                                   std::chrono::seconds(90)))
      << "received " << receivedValues(sink).size() << " of " << kValues;
  EXPECT_EQ(*receivedValues(sink).begin(), 1);
  EXPECT_EQ(*receivedValues(sink).rbegin(), kValues);
  EXPECT_TRUE(testsupport::WaitFor([&] { return emptyDir(spoolDir); }, std::chrono::seconds(30)))
      << "the spooled files were delivered and removed";
  EXPECT_EQ(queue.Statistics().Snapshot().Dropped, 0);
  EXPECT_FALSE(env.LogHas("receiveQueue len exceed!"));
}

// The spool writer is killed with SIGKILL while appending; its file is then cut in the middle
// of a line, as a crash during a write leaves it. A restarted writer appends to the same file.
// Every complete line is delivered, the torn one is counted and skipped.
TEST(Reliability, KilledWriterLeavesNothingUndeliverable) {
  AgentEnv env;
  std::string dir = env.dir().Join("spool");
  {
    testsupport::Child writer({SPOOL_WRITER, dir, "0", "100000000"}, env.dir().path());
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return writer.Stdout().find("\n3000\n") != std::string::npos; }));
    writer.Signal(SIGKILL);
    ASSERT_TRUE(writer.Wait());
  }
  std::vector<std::filesystem::path> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path());
  ASSERT_EQ(names.size(), 1u);
  std::string path = names[0];
  auto size = std::filesystem::file_size(path);
  std::filesystem::resize_file(path, size - 7);  // a torn last line
  auto second = testsupport::RunToEnd({SPOOL_WRITER, dir, "1000000000", "200"}, env.dir().path());
  ASSERT_EQ(second.exitStatus, 0);

  // Count what the file holds: complete values, and lines that are not.
  std::string text = testsupport::ReadFile(path);
  std::set<int64_t> complete;
  int broken = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    message::proto3::orvex3::MetricValue v;
    if (message::proto3::orvex3::FromJson(line, v).ok()) {
      complete.insert(static_cast<int64_t>(v.value()));
    } else {
      broken++;
    }
  }
  EXPECT_EQ(broken, 1);
  for (int64_t i = 0; i < 200; ++i) ASSERT_TRUE(complete.count(1000000000 + i)) << i;

  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  env.UseTransfer(sink);
  int64_t name = std::stoll(std::filesystem::path(path).filename());
  common::time::FakeClock clock(common::time::Clock::TimePoint(std::chrono::seconds(name + 61)));
  common::random::FakeRandom zero({0});
  Spool reader({&clock, &zero});
  ASSERT_TRUE(reader.At(std::filesystem::path(path).parent_path())
                  .Resend(std::filesystem::path(path).filename(), SpoolSettings::Current()));
  EXPECT_EQ(reader.Statistics().Snapshot().UnmarshalFailedNum, 1);
  EXPECT_EQ(receivedValues(sink), complete);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace agent::cache
