// The agent binary against a hostile spool directory and an unreachable transfer service, as a
// fault injection runs it: what it finds in the spool reaches the service, nothing is written
// where no directory is configured, and a stop during an outage keeps what was queued.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tools/transfer_sink/audit.h"
#include "tools/transfer_sink/sink.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;
using tools::transfer_sink::TransferSink;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The CPU, memory and load groups every second; every other group at its default.
std::string config(const std::string& work, const std::string& transfer,
                   const std::string& datadir) {
  return R"({"ip":"127.0.0.2","zk":"",
    "heartbeat":{"timeout":2,"alive_interval":60},
    "transfer":{"addr":")" +
         transfer + R"(","enabled":true,"interval":60,"timeout":2},
    "interval":{"cpu":1,"mem":1,"load":1},
    "log":{"logdir":")" +
         work + R"(/log","loglevel":"INFO"},
    "http":{"listen_port":)" +
         std::to_string(testsupport::FreePort()) + R"(},
    "package":{"size":100,"frequency":1,"queuelen":10000},
    "resend":{"enabled":true,"splittime":10,"retentiontime":86400,"datadir":")" +
         datadir + R"("}})";
}

// Spool lines of values first..first+n-1 of a series no collector sends.
std::string planted(int first, int n, int64_t stamp) {
  std::string out;
  for (int i = first; i < first + n; ++i) {
    out += R"({"Metric":"e2e.spooled","Endpoint":"127.0.0.2","Tags":"","Value":)" +
           std::to_string(i) + R"(,"Timestamp":)" + std::to_string(stamp) +
           R"(,"MetricType":"GAUGE","Frequency":60})" + "\n";
  }
  return out;
}

std::set<int> plantedReceived(TransferSink& sink) {
  std::set<int> out;
  for (const auto& u : sink.Updates()) {
    for (const auto& v : u.metricvalues()) {
      if (v.metric() == "e2e.spooled") out.insert(static_cast<int>(v.value()));
    }
  }
  return out;
}

std::set<int> range(int first, int n) {
  std::set<int> out;
  for (int i = first; i < first + n; ++i) out.insert(i);
  return out;
}

bool started(const Child& agent) {
  return agent.Stdout().find("[main] start agent success") != std::string::npos;
}

struct AgentDir {
  TempDir dir;
  std::string spool = dir.Join("spool");
  std::string log() { return testsupport::ReadFiles(dir.Join("log")); }
};

// Files the agent found in its spool directory at start, each with the planted values it must
// deliver from them and a line its log must show.
TEST(SpoolEndToEnd, WhatTheSpoolHoldsIsDelivered) {
  const int64_t now = nowUnix();
  struct Case {
    const char* name;
    std::function<void(const std::string& spool)> plant;
    std::set<int> want;
    std::string logLine;
  } cases[] = {
      {"a file named a year ahead, left by a clock set back",
       [&](const std::string& spool) {
         WriteFile(spool + "/" + std::to_string(now + 365 * 86400), planted(0, 50, now - 5));
         WriteFile(spool + "/" + std::to_string(now - 3600), planted(50, 50, now - 3600));
       },
       range(0, 100), ""},
      {"entries no reader can use, newer than a good file",
       [&](const std::string& spool) {
         fs::create_directory(spool + "/" + std::to_string(now - 10));
         ASSERT_EQ(::mkfifo((spool + "/" + std::to_string(now - 20)).c_str(), 0600), 0);
         fs::create_symlink("/dev/zero", spool + "/" + std::to_string(now - 30));
         const std::string readOnly = spool + "/" + std::to_string(now - 40);
         WriteFile(readOnly, planted(0, 30, now - 40));
         ::chmod(readOnly.c_str(), 0444);
         WriteFile(spool + "/" + std::to_string(now - 3600), planted(30, 30, now - 3600));
       },
       range(0, 60), ""},
      {"a line that is only null among good ones",
       [&](const std::string& spool) {
         WriteFile(spool + "/" + std::to_string(now - 100),
                   planted(0, 10, now - 100) + "null\n" + planted(10, 10, now - 100));
       },
       range(0, 20), "null is not a metric value"},
      {"a line with invalid UTF-8 and a value no request can hold, newer than a good file",
       [&](const std::string& spool) {
         const std::string stamp = std::to_string(now - 100);
         WriteFile(spool + "/" + stamp,
                   planted(0, 10, now - 100) +
                       "{\"Metric\":\"e2e.spooled\",\"Tags\":\"dev=\xFF\",\"Value\":10,"
                       "\"Timestamp\":" +
                       stamp + "}\n" + "{\"Metric\":\"e2e.spooled\",\"Tags\":\"" +
                       std::string(5 << 20, 't') + "\",\"Value\":999,\"Timestamp\":" + stamp +
                       "}\n" + planted(11, 9, now - 100));
         WriteFile(spool + "/" + std::to_string(now - 3600), planted(20, 20, now - 3600));
       },
       range(0, 40), "bytes dropped: no request of at most 4194304 bytes can hold it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDir run;
    fs::create_directories(run.spool);
    c.plant(run.spool);
    TransferSink sink;
    ASSERT_TRUE(sink.Start());
    WriteFile(run.dir.Join("cfg.json"), config(run.dir.path(), sink.Address(), run.spool));
    Child agent({AGENT_BINARY, "-c", run.dir.Join("cfg.json")}, run.dir.path());
    // Signals end the agent at once until it has started.
    ASSERT_TRUE(WaitFor([&] { return started(agent); }, std::chrono::seconds(30)));
    EXPECT_TRUE(WaitFor([&] { return plantedReceived(sink) == c.want; }, std::chrono::seconds(90)))
        << plantedReceived(sink).size() << " of " << c.want.size() << "\n"
        << run.log();
    EXPECT_NE(run.log().find(c.logLine), std::string::npos) << run.log();
    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Wait());
    const std::string err = agent.Stderr();
    EXPECT_EQ(agent.ExitStatus(), 0) << "signal " << agent.TermSignal() << "\n"
                                     << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  }
}

// With spooling on and no spool directory, a failed batch has nowhere to go: it is dropped with
// an ERROR line instead of being written to the file-system root or the working directory.
TEST(SpoolEndToEnd, NoSpoolDirectoryWritesNothing) {
  auto numericNames = [](const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename();
      if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) out.insert(n);
    }
    return out;
  };
  AgentDir run;
  const auto rootBefore = numericNames("/");
  // Nothing listens on this port: every batch fails.
  const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  WriteFile(run.dir.Join("cfg.json"), config(run.dir.path(), nowhere, ""));
  Child agent({AGENT_BINARY, "-c", run.dir.Join("cfg.json")}, run.dir.path());
  ASSERT_TRUE(WaitFor([&] { return started(agent); }, std::chrono::seconds(30)));
  EXPECT_TRUE(
      WaitFor([&] { return run.log().find("no spool directory configured") != std::string::npos; },
              std::chrono::seconds(60)))
      << run.log();
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait());
  EXPECT_NE(run.log().find("resend.datadir"), std::string::npos) << "the WARN at start\n"
                                                                 << run.log();
  EXPECT_EQ(numericNames("/"), rootBefore);
  EXPECT_TRUE(numericNames(run.dir.path()).empty());
}

// A signal some seconds into an outage, then the agent started again with the service back.
// SIGTERM: what was queued and in flight goes to the spool. SIGKILL: the journal holds it, and
// the next start turns it into spool lines. Either way every per-second series runs
// without a hole up to at most lost seconds before the signal.
void outageThenSignal(int sig, int64_t lost) {
  AgentDir run;
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  WriteFile(run.dir.Join("cfg.json"), config(run.dir.path(), sink.Address(), run.spool));
  auto first = std::make_unique<Child>(
      std::vector<std::string>{AGENT_BINARY, "-c", run.dir.Join("cfg.json")}, run.dir.path());
  ASSERT_TRUE(WaitFor([&] { return started(*first); }, std::chrono::seconds(30)));
  ASSERT_TRUE(sink.WaitForValues(20, std::chrono::seconds(30)));
  sink.Stop();
  // Long enough for a batch to have failed its three tries and gone to the spool, with more
  // values queued behind it.
  const int64_t outage = nowUnix();
  ASSERT_TRUE(WaitFor([&] { return run.log().find("retry 2") != std::string::npos; },
                      std::chrono::seconds(60)))
      << run.log();
  ASSERT_TRUE(WaitFor([&] { return nowUnix() >= outage + 8; }, std::chrono::seconds(30)));
  const int64_t stop = nowUnix();
  first->Signal(sig);
  ASSERT_TRUE(first->Wait());
  if (sig == SIGTERM) {
    EXPECT_EQ(first->ExitStatus(), 0);
    const std::string err = first->Stderr();
    const size_t begin = err.find("[main] stop begin");
    const size_t spooled = err.find("values spooled", begin);
    ASSERT_NE(spooled, std::string::npos) << err;
    EXPECT_LT(spooled, err.find("[main] stopping agent ok")) << err;
  }

  ASSERT_TRUE(sink.Start());
  const int64_t restart = nowUnix();
  Child second({AGENT_BINARY, "-c", run.dir.Join("cfg.json")}, run.dir.path());
  ASSERT_TRUE(WaitFor([&] { return started(second); }, std::chrono::seconds(30)));
  // Delivered once the spooled values from just before the stop are in.
  auto audit = [&] {
    const int64_t from = sig == SIGKILL ? stop - lost : stop;
    return tools::transfer_sink::Audit(sink.Updates(), {{from, restart + 10}});
  };
  auto lastBefore = [&] {
    int64_t last = 0;
    for (const auto& u : sink.Updates()) {
      for (const auto& v : u.metricvalues()) {
        if (v.metric() == "sys.host.cpu.usage" && v.timestamp() <= stop) {
          last = std::max<int64_t>(last, v.timestamp());
        }
      }
    }
    return last;
  };
  // Losing the queue and the batch in flight leaves a hole of the outage's length (8 s and
  // more); a busy host may skip a collection round or two.
  auto widest = [&] {
    const auto a = audit();
    return a.widest.to - a.widest.from;
  };
  EXPECT_TRUE(WaitFor([&] { return lastBefore() >= stop - lost && widest() <= 3; },
                      std::chrono::seconds(90)))
      << "last value before the stop at " << lastBefore() << ", stop at " << stop << "\n"
      << tools::transfer_sink::Describe(audit());
  // The journal the first run left was spooled at start; only the second run's own is there.
  for (const auto& e : fs::directory_iterator(run.spool)) {
    const std::string n = e.path().filename();
    EXPECT_TRUE(n.rfind(".inflight", 0) != 0 || n == ".inflight") << n << " kept";
  }
  // Values sent twice after the restart are accepted; they show in the test's output.
  std::printf("%s\n", tools::transfer_sink::Describe(audit()).c_str());
  second.Signal(SIGTERM);
  ASSERT_TRUE(second.Wait());
}

TEST(SpoolEndToEnd, StopDuringAnOutageLosesNothing) { outageThenSignal(SIGTERM, 2); }

// The journal is written within a quarter of a second of a value's arrival: the same bound as a
// stop's.
TEST(SpoolEndToEnd, KillDuringAnOutageLosesNothingQueued) { outageThenSignal(SIGKILL, 2); }

}  // namespace
