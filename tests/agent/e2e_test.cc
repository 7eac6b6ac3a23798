// The real agent binary on a fixture host root delivers exactly the values listed in
// tests/fixtures/e2e_expected.txt to the test transfer service: once with a fixed transfer
// address, once found through ZooKeeper; and its test mode (-t) prints the same values once, as
// JSON lines, without sending, listening or writing anything.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "rapidjson/document.h"
#include "tests/support/support.h"
#include "tests/support/zk_server.h"
#include "tools/transfer_sink/sink.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// The agent checks the word count of /proc/diskstats lines against the release of the kernel it
// runs on: the fixture's lines get that kernel's width (their first 14 words are the counters
// every layout shares).
void fitDiskstats(const std::string& path) {
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  int major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(u.release, "%d.%d", &major, &minor), 2);
  const auto v = std::make_pair(major, minor);
  const size_t width = v < std::make_pair(4, 18) ? 14 : v < std::make_pair(5, 5) ? 18 : 20;
  std::istringstream in(testsupport::ReadFile(path));
  std::string out, line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x && w.size() < 14;) w.push_back(x);
    while (w.size() < width) w.push_back("0");
    for (size_t i = 0; i < w.size(); ++i) out += (i ? " " : "") + w[i];
    out += "\n";
  }
  WriteFile(path, out);
}

// A fixture host whose /proc/stat keeps moving, as a real one does.
class FixtureHost {
 public:
  FixtureHost() {
    std::filesystem::copy(std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/host", dir_.path(),
                          std::filesystem::copy_options::recursive);
    fitDiskstats(dir_.Join("proc/diskstats"));
    // Init's root, through which the host's mounts are measured: the fixture root itself.
    std::filesystem::create_directory_symlink("../..", dir_.Join("proc/1/root"));
    ticker_ = std::thread([this] {
      for (uint64_t n = 1; !stop_; ++n) {
        WriteFile(dir_.Join("proc/stat.tmp"),
                  "cpu  " + std::to_string(100 * n) + " 0 " + std::to_string(50 * n) + " " +
                      std::to_string(800 * n) + " 0 0 " + std::to_string(50 * n) + " 0 0 0\n" +
                      "cpu0 " + std::to_string(50 * n) + " 0 0 " + std::to_string(400 * n) +
                      " 0 0 " + std::to_string(50 * n) + " 0 0 0\n" + "cpu1 " +
                      std::to_string(50 * n) + " 0 " + std::to_string(50 * n) + " " +
                      std::to_string(400 * n) + " 0 0 0 0 0 0\nctxt 1\nprocesses 2\n");
        std::filesystem::rename(dir_.Join("proc/stat.tmp"), dir_.Join("proc/stat"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~FixtureHost() {
    stop_ = true;
    ticker_.join();
  }
  const std::string& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

std::string config(const std::string& work, const std::string& transfer, const std::string& zk) {
  return R"({"ip":"127.0.0.2","zk":")" + zk + R"(",
    "heartbeat":{"ns":"/e2e/hb","timeout":2,"alive_interval":1},
    "transfer":{"addr":")" +
         transfer + R"(","ns":"/e2e/transfer","enabled":true,"interval":1,"timeout":2},
    "interval":{"cpu":1,"mem":1,"load":1,"net":1,"diskio":1,"agent":1},
    "log":{"logdir":")" +
         work + R"(/log","loglevel":"INFO"},
    "http":{"listen_port":)" +
         std::to_string(testsupport::FreePort()) + R"(},
    "package":{"size":100,"frequency":1,"queuelen":10000},
    "collector":{"ifaceprefix":["eth"],"filesys":{"mountDevice":{"whitelist":["^/dev/"]}},
      "diskstats":{"deviceName":{"whitelist":["^vd"],"blacklist":["[0-9]$"]}}},
    "resend":{"enabled":true,"splittime":60,"retentiontime":3600,"datadir":")" +
         work + R"(/spool"}})";
}

std::set<std::string> metrics(tools::transfer_sink::TransferSink& sink) {
  std::set<std::string> out;
  for (const auto& u : sink.Updates()) {
    for (const auto& v : u.metricvalues()) out.insert(v.metric() + "|" + v.tags());
  }
  return out;
}

// What the agent sends for the fixture host: one `metric|tags` a line; `metric|*` stands for
// any tags (for figures whose tags cannot be known in advance). A third field, `metric|tags|value`,
// is the value that series must carry: the fixture's own figures, so that a parser that reads
// them wrong fails here; figures of this machine (disk space of the fixture's file system, the
// agent's own memory) have none.
struct Expected {
  std::set<std::string> exact;
  std::set<std::string> anyTags;         // metric names
  std::map<std::string, double> values;  // metric|tags -> value
};

Expected expected() {
  Expected out;
  std::istringstream in(
      testsupport::ReadFile(std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/e2e_expected.txt"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line.size() > 2 && line.compare(line.size() - 2, 2, "|*") == 0) {
      out.anyTags.insert(line.substr(0, line.size() - 2));
      continue;
    }
    const size_t tags = line.find('|');
    const size_t value = line.find('|', tags + 1);
    if (value != std::string::npos) {
      out.values[line.substr(0, value)] = std::stod(line.substr(value + 1));
      line.resize(value);
    }
    out.exact.insert(line);
  }
  return out;
}

std::string metricOf(const std::string& line) { return line.substr(0, line.find('|')); }

// The lines missing and the lines not expected, one a line; empty when they match.
std::string diff(const Expected& want, const std::set<std::string>& got) {
  std::string out;
  std::set<std::string> gotMetrics;
  for (const auto& g : got) gotMetrics.insert(metricOf(g));
  for (const auto& w : want.exact) {
    if (!got.count(w)) out += "missing: " + w + "\n";
  }
  for (const auto& m : want.anyTags) {
    if (!gotMetrics.count(m)) out += "missing: " + m + "|*\n";
  }
  for (const auto& g : got) {
    if (!want.exact.count(g) && !want.anyTags.count(metricOf(g))) out += "unexpected: " + g + "\n";
  }
  return out;
}

// The series whose value is not the expected one, with both values; empty when all match.
std::string valueDiff(const Expected& want, const std::map<std::string, double>& got) {
  std::string out;
  for (const auto& [key, value] : got) {
    auto it = want.values.find(key);
    if (it != want.values.end() && it->second != value) {
      out += key + ": " + std::to_string(value) + ", expected " + std::to_string(it->second) + "\n";
    }
  }
  return out;
}

void expectDelivery(tools::transfer_sink::TransferSink& sink) {
  const Expected want = expected();
  ASSERT_FALSE(want.exact.empty());
  // Values arrive in several batches; wait until nothing expected is missing, then nothing
  // unexpected may have come either.
  testsupport::WaitFor(
      [&] { return diff(want, metrics(sink)).find("missing: ") == std::string::npos; },
      std::chrono::seconds(60));
  EXPECT_EQ(diff(want, metrics(sink)), "");
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (const auto& u : sink.Updates()) {
    EXPECT_EQ(u.ip(), "127.0.0.2");
    std::map<std::string, double> values;
    for (const auto& v : u.metricvalues()) values[v.metric() + "|" + v.tags()] = v.value();
    EXPECT_EQ(valueDiff(want, values), "");
    for (const auto& v : u.metricvalues()) {
      EXPECT_EQ(v.endpoint(), "127.0.0.2");
      EXPECT_EQ(v.frequency(), 1);
      EXPECT_NEAR(v.timestamp(), now, 90);
      if (v.metric() == "sys.host.memory.used.percent") {
        EXPECT_EQ(v.value(), 75);
      }
      if (v.metric() == "sys.host.open.file.max") {
        EXPECT_EQ(v.value(), 1048576);
      }
      if (v.metric() == "sys.host.cpu.usage" && v.tags() == "cpu=cpu0") {
        EXPECT_EQ(v.value(), 20);
      }
      if (v.metric() == "sys.host.disk.fs.ro") {
        EXPECT_EQ(v.value(), v.tags() == "device=/dev/vdb1,mount=/etc" ? 1 : 0);
      }
      if (v.metric() == "sys.host.disk.io.read.bytes") {
        EXPECT_EQ(v.value(), 0) << "the fixture's counters stand still";
      }
      EXPECT_NE(v.tags(), "device=vda1") << "partitions are black-listed";
      EXPECT_NE(v.tags(), "iface=lo") << "lo is not an eth interface";
      EXPECT_EQ(v.tags().find("mount=/proc/sys"), std::string::npos) << "merged into /";
    }
  }
}

TEST(EndToEnd, FixedTransferAddress) {
  FixtureHost host;
  TempDir work;
  tools::transfer_sink::TransferSink sink;
  ASSERT_TRUE(sink.Start());
  WriteFile(work.Join("cfg.json"), config(work.path(), sink.Address(), ""));
  testsupport::Child agent({AGENT_BINARY, "-c", work.Join("cfg.json")}, work.path(),
                           {{"AGENT_HOST_ROOT", host.root()}});
  expectDelivery(sink);
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait());
  EXPECT_EQ(agent.ExitStatus(), 0);
}

TEST(EndToEnd, ThroughZooKeeper) {
  FixtureHost host;
  TempDir work;
  testsupport::ZkServer zk;
  ASSERT_TRUE(zk.Start());
  tools::transfer_sink::TransferSink sink;
  ASSERT_TRUE(sink.Start());
  ASSERT_TRUE(sink.Register(zk.ConnectString(), "/e2e/transfer").ok());
  ASSERT_TRUE(sink.Register(zk.ConnectString(), "/e2e/hb").ok());
  WriteFile(work.Join("cfg.json"), config(work.path(), "", zk.ConnectString()));
  testsupport::Child agent({AGENT_BINARY, "-c", work.Join("cfg.json")}, work.path(),
                           {{"AGENT_HOST_ROOT", host.root()}});
  expectDelivery(sink);
  EXPECT_TRUE(sink.WaitForHeartbeats(1, std::chrono::seconds(30)));
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait());
}

// A configuration the live agent could not start with: no ip, a ZooKeeper nobody answers on, a
// listen port already taken and transfer switched off. The test mode needs none of them.
std::string testModeConfig(const std::string& work, int takenPort) {
  return R"({"ip":"","zk":"127.0.0.1:1",
    "transfer":{"enabled":false,"interval":1},
    "interval":{"cpu":1,"mem":1,"load":1,"net":60,"diskio":1,"agent":1},
    "log":{"logdir":")" +
         work + R"(/log","loglevel":"INFO"},
    "http":{"enabled":true,"listen_port":)" +
         std::to_string(takenPort) + R"(},
    "collector":{"ifaceprefix":["eth"],"filesys":{"mountDevice":{"whitelist":["^/dev/"]}},
      "diskstats":{"deviceName":{"whitelist":["^vd"],"blacklist":["[0-9]$"]}}},
    "resend":{"enabled":true,"datadir":")" +
         work + R"(/spool"}})";
}

// A listening loopback socket on a free port, held for the test.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(TestMode, PrintsEveryValueOnceAsJsonLinesAndLeavesNoTrace) {
  FixtureHost host;
  // The address the SSH daemon listens on is the one source of an ip that needs no ZooKeeper.
  std::filesystem::create_directories(host.root() + "/etc/ssh");
  WriteFile(host.root() + "/etc/ssh/sshd_config", "Port 22\nListenAddress 10.9.8.7\n");
  TempDir work;
  TakenPort taken;
  ASSERT_GT(taken.port(), 0);
  WriteFile(work.Join("cfg.json"), testModeConfig(work.path(), taken.port()));
  const int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  auto r = testsupport::RunToEnd({AGENT_BINARY, "-t", "-c", work.Join("cfg.json")}, work.path(),
                                 {{"AGENT_HOST_ROOT", host.root()}});
  ASSERT_EQ(r.exitStatus, 0) << r.err;

  std::set<std::string> got;
  std::map<std::string, double> values;  // metric|tags -> Value
  std::istringstream lines(r.out);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    rapidjson::Document d;
    d.Parse(line.c_str());
    ASSERT_FALSE(d.HasParseError()) << "line " << n << ": " << line;
    ASSERT_TRUE(d.IsObject()) << line;
    ASSERT_TRUE(d.HasMember("Metric") && d["Metric"].IsString()) << line;
    ASSERT_TRUE(d.HasMember("Endpoint") && d["Endpoint"].IsString()) << line;
    ASSERT_TRUE(d.HasMember("Timestamp") && d["Timestamp"].IsInt64()) << line;
    ASSERT_TRUE(d.HasMember("MetricType") && d["MetricType"].IsString()) << line;
    ASSERT_TRUE(d.HasMember("Frequency") && d["Frequency"].IsInt64()) << line;
    EXPECT_EQ(std::string(d["Endpoint"].GetString()), "10.9.8.7") << line;
    EXPECT_GE(d["Timestamp"].GetInt64(), start) << line;
    EXPECT_LE(d["Timestamp"].GetInt64(), start + 120) << line;
    // The agent's JSON form leaves zero fields out: no Value is a 0.
    const double value = d.HasMember("Value") ? d["Value"].GetDouble() : 0;
    const std::string tags = d.HasMember("Tags") ? d["Tags"].GetString() : "";
    const std::string key = std::string(d["Metric"].GetString()) + "|" + tags;
    EXPECT_TRUE(got.insert(key).second) << "printed twice: " << key;
    values[key] = value;
    if (key.rfind("sys.host.net.", 0) == 0) {
      EXPECT_EQ(d["Frequency"].GetInt64(), 60) << "the network group's own period: " << line;
    }
  }
  EXPECT_EQ(diff(expected(), got), "") << r.out;
  EXPECT_EQ(valueDiff(expected(), values), "");
  EXPECT_EQ(values["sys.host.memory.used.percent|"], 75);
  EXPECT_EQ(values["sys.host.open.file.max|"], 1048576);
  EXPECT_EQ(values["sys.host.cpu.usage|cpu=cpu0"], 20) << "two CPU samples a second apart";
  EXPECT_EQ(values["sys.host.disk.fs.ro|device=/dev/vdb1,mount=/etc"], 1);
  EXPECT_EQ(values["sys.host.disk.fs.ro|device=/dev/vda1,mount=/"], 0)
      << "the host's flags, from its init's mount list, not the container's";
  EXPECT_TRUE(got.count("sys.host.disk.io.util|device=vda")) << "two disk samples";
  EXPECT_TRUE(got.count("sys.host.net.in.bytes|iface=eth0")) << "two network samples";

  // The log went to standard error; nothing was written under the work directory (the
  // configured log and spool directories, and the working directory), beside the captures of
  // the child's output.
  EXPECT_NE(r.err.find("[INFO]"), std::string::npos) << r.err;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(work.path())) {
    const std::string name = e.path().filename().string();
    if (name != "cfg.json" && name.rfind("child", 0) != 0) left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

// Output that cannot be written fails the run: its values are lost.
TEST(TestMode, OutputThatCannotBeWrittenExits1) {
  FixtureHost host;
  TempDir work;
  TakenPort taken;
  WriteFile(work.Join("cfg.json"), testModeConfig(work.path(), taken.port()));
  auto r = testsupport::RunToEnd(
      {"/bin/sh", "-c",
       std::string(AGENT_BINARY) + " -t -c " + work.Join("cfg.json") + " >/dev/full"},
      work.path(), {{"AGENT_HOST_ROOT", host.root()}});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.err.find("[ERROR][main][test] writing the values to standard output failed: No space "
                       "left on device"),
            std::string::npos)
      << r.err;
}

TEST(TestMode, ABrokenConfigurationExits1WithTheLoadError) {
  TempDir work;
  WriteFile(work.Join("trunc.json"), R"({"transfer":{"interval":)");
  struct Case {
    std::string path, want;
  } cases[] = {
      {work.Join("none.json"),
       "[ERROR][config][LoadConfig] config file: " + work.Join("none.json") + " is not existent."},
      {work.Join("trunc.json"),
       "[ERROR][config][LoadConfig] parse config file: " + work.Join("trunc.json") + " fail: "},
  };
  for (const auto& c : cases) {
    auto r = testsupport::RunToEnd({AGENT_BINARY, "-t", "-c", c.path}, work.path());
    EXPECT_EQ(r.exitStatus, 1) << c.path;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.path;
  }
}

}  // namespace
