// The real agent binary with a period or size of 2^63-1 (one configuration key at a time, and a
// plugin item's Frequency from the heartbeat service) stays quiet: it starts, keeps running, and
// spends neither CPU nor log lines on a loop that has lost its pause. A deadline one such period
// away used to wrap into the past, and the loop then ran without a pause.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/support.h"
#include "tests/support/zk_server.h"
#include "tools/transfer_sink/sink.h"

namespace {

using testsupport::TempDir;

constexpr const char* kHuge = "9223372036854775807";

// A configuration with short periods everywhere, so that every loop turns during the run,
// as JSON sections of raw values; a row replaces one value.
using Sections = std::map<std::string, std::map<std::string, std::string>>;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

Sections baseConfig(const std::string& work, const std::string& zk, const std::string& ns) {
  return {
      {"heartbeat",
       {{"ns", quoted(ns + "/hb")}, {"interval", "1"}, {"timeout", "2"}, {"alive_interval", "1"}}},
      {"transfer",
       {{"ns", quoted(ns + "/transfer")},
        {"enabled", "true"},
        {"interval", "1"},
        {"timeout", "2"}}},
      {"interval",
       {{"cpu", "1"}, {"net", "1"}, {"mem", "1"}, {"load", "1"}, {"diskio", "1"}, {"agent", "1"}}},
      {"log",
       {{"logdir", quoted(work + "/log")},
        {"loglevel", quoted("INFO")},
        {"logprefix", quoted("agent")},
        {"logsize", "50"},
        {"logtotalsize", "500"},
        {"logretention", "3600"}}},
      {"http", {{"listen_port", std::to_string(testsupport::FreePort())}}},
      {"package", {{"size", "100"}, {"frequency", "1"}, {"queuelen", "10000"}}},
      {"resend",
       {{"enabled", "true"},
        {"splittime", "60"},
        {"retentiontime", "3600"},
        {"datadir", quoted(work + "/spool")}}},
      {"", {{"ip", quoted("127.0.0.2")}, {"zk", quoted(zk)}}},
  };
}

std::string toJson(const Sections& s) {
  std::ostringstream out;
  out << "{";
  bool first = true;
  auto sep = [&] {
    if (!first) out << ",";
    first = false;
  };
  for (const auto& [k, v] : s.at("")) {
    sep();
    out << quoted(k) << ":" << v;
  }
  for (const auto& [section, keys] : s) {
    if (section.empty()) continue;
    sep();
    out << quoted(section) << ":{";
    bool firstKey = true;
    for (const auto& [k, v] : keys) {
      out << (firstKey ? "" : ",") << quoted(k) << ":" << v;
      firstKey = false;
    }
    out << "}";
  }
  out << "}";
  return out.str();
}

// utime + stime of a process, in clock ticks.
int64_t cpuTicks(pid_t pid) {
  std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// Bytes the agent wrote: its log directory and its standard output and error.
int64_t written(const std::string& work) {
  int64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(work, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string p = e.path().string();
    if (p.find("/spool") != std::string::npos || p.find("/cfg.json") != std::string::npos) continue;
    n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

struct AgentRun {
  std::string name;
  std::unique_ptr<TempDir> work;
  std::unique_ptr<testsupport::Child> agent;
  int64_t cpu0 = 0, bytes0 = 0;
};

// Starts one agent per row, lets each settle, then watches all of them over the same window.
// A loop without a pause burns a core and, on a failing call, writes tens of thousands of lines a
// second; a quiet agent with one-second periods uses a few percent of a core and a few lines.
void expectQuiet(std::vector<AgentRun>& runs) {
  for (auto& r : runs) {
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          return r.agent->Stdout().find("[main] start agent success") != std::string::npos ||
                 r.agent->Exited();
        },
        std::chrono::seconds(120)))
        << r.name;
    ASSERT_FALSE(r.agent->Exited()) << r.name << ": " << r.agent->Stderr();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto& r : runs) {
    r.cpu0 = cpuTicks(r.agent->pid());
    r.bytes0 = written(r.work->path());
  }
  const auto window = std::chrono::seconds(4);
  std::this_thread::sleep_for(window);
  const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (auto& r : runs) {
    ASSERT_FALSE(r.agent->Exited()) << r.name << ": " << r.agent->Stderr();
    const double cpu = static_cast<double>(cpuTicks(r.agent->pid()) - r.cpu0) / ticksPerSecond;
    const int64_t bytes = written(r.work->path()) - r.bytes0;
    // Generous bounds: a debug build with sanitizers on a shared machine; a spin is far above.
    EXPECT_LT(cpu, 0.5 * static_cast<double>(window.count())) << r.name;
    EXPECT_LT(bytes, 256 * 1024) << r.name;
    std::printf("%-28s cpu %.2f s, %lld bytes written in %lld s\n", r.name.c_str(), cpu,
                static_cast<long long>(bytes), static_cast<long long>(window.count()));
  }
}

class HugeSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zk_.Start());
    ASSERT_TRUE(sink_.Start());
  }
  void registerSink(tools::transfer_sink::TransferSink& sink, const std::string& ns) {
    ASSERT_TRUE(sink.Register(zk_.ConnectString(), ns + "/transfer").ok());
    ASSERT_TRUE(sink.Register(zk_.ConnectString(), ns + "/hb").ok());
  }
  AgentRun start(const std::string& name, const std::string& ns, const std::string& section,
                 const std::string& key) {
    AgentRun r;
    r.name = name;
    r.work = std::make_unique<TempDir>();
    Sections cfg = baseConfig(r.work->path(), zk_.ConnectString(), ns);
    if (!section.empty()) cfg[section][key] = kHuge;
    testsupport::WriteFile(r.work->Join("cfg.json"), toJson(cfg));
    r.agent = std::make_unique<testsupport::Child>(
        std::vector<std::string>{AGENT_BINARY, "-c", r.work->Join("cfg.json")}, r.work->path());
    return r;
  }

  testsupport::ZkServer zk_;
  tools::transfer_sink::TransferSink sink_;
};

TEST_F(HugeSettings, EachPeriodAndSizeKey) {
  registerSink(sink_, "/huge");
  const std::pair<const char*, const char*> keys[] = {
      {"heartbeat", "interval"},   {"heartbeat", "timeout"}, {"heartbeat", "alive_interval"},
      {"transfer", "interval"},    {"transfer", "timeout"},  {"interval", "cpu"},
      {"interval", "net"},         {"interval", "mem"},      {"interval", "load"},
      {"interval", "diskio"},      {"interval", "agent"},    {"log", "logsize"},
      {"log", "logtotalsize"},     {"log", "logretention"},  {"package", "size"},
      {"package", "frequency"},    {"package", "queuelen"},  {"resend", "splittime"},
      {"resend", "retentiontime"},
  };
  // A few agents at a time: enough to keep the run short, few enough for a loaded machine.
  constexpr size_t kBatch = 5;
  for (size_t first = 0; first < std::size(keys); first += kBatch) {
    std::vector<AgentRun> runs;
    for (size_t i = first; i < std::min(first + kBatch, std::size(keys)); ++i) {
      const auto& [section, key] = keys[i];
      runs.push_back(start(std::string(section) + "." + key, "/huge", section, key));
    }
    expectQuiet(runs);
  }
  EXPECT_GT(sink_.ValuesReceived(), 0) << "the agents ran and delivered";
}

TEST_F(HugeSettings, PluginItemFrequency) {
  orvex3::AgentPluginsResponse plugins;
  auto* item = plugins.add_items();
  item->set_id(1);
  item->set_scriptname("huge.sh");
  item->set_metricname("m.huge");
  item->set_scriptmd5("0123456789abcdef0123456789abcdef");
  item->set_frequency(INT64_MAX);
  sink_.SetPlugins(plugins);
  registerSink(sink_, "/plugin");
  std::vector<AgentRun> runs;
  runs.push_back(start("plugin Frequency", "/plugin", "", ""));
  expectQuiet(runs);
  EXPECT_FALSE(sink_.PluginRequests().empty());
  EXPECT_NE(
      testsupport::ReadFiles(runs[0].work->Join("log")).find("[plugins][Schedule] srcipt: huge.sh"),
      std::string::npos)
      << "the item was scheduled";
}

}  // namespace
