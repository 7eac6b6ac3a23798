#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/plugins/md5.h"
#include "agent/plugins/scheduler.h"
#include "agent/plugins/stats.h"
#include "agent/plugins/util.h"
#include "httplib.h"
#include "tests/support/agent_env.h"

namespace agent::plugins {
namespace {

using testsupport::AgentEnv;
using testsupport::ReadFile;
using testsupport::WaitFor;
using testsupport::WriteFile;

TEST(Md5, KnownDigestsAndBlockEdges) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
  testsupport::TempDir d;
  for (size_t n : {55, 56, 63, 64, 65, 119, 120, 1000}) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i * 7 + 3));
    WriteFile(d.Join("f"), data);
    auto r = testsupport::RunToEnd({"/usr/bin/md5sum", d.Join("f")}, d.path());
    EXPECT_EQ(Md5Hex(data), r.out.substr(0, 32)) << n << " bytes";
  }
}

// The plugin file server: serves /files/<name> from a map and counts the requests.
class FileServer {
 public:
  FileServer() {
    server_.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      std::string name = req.matches[1];
      ++gets_[name];
      auto it = files_.find(name);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    WaitFor([this] { return server_.is_running(); });
  }
  ~FileServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/files/"; }
  void Put(const std::string& name, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[name] = body;
  }
  int Gets(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return gets_[name];
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> files_;  // guarded by mu_
  std::map<std::string, int> gets_;           // guarded by mu_
};

class Plugin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink_.Start());
    env_.UseTransfer(sink_);
    dir_ = env_.dir().Join("plugins") + "/";
    config::UpdateConfig([&](config::GlobalConfig& c) {
      c.plugin.dir = dir_;
      c.plugin.wget = files_.Url();
    });
    deps_.defaultTimeout = std::chrono::milliseconds(1500);
    failedAtStart_ = GetFailedNumMap();
  }

  // An item whose one script (name) is served with body; its digest is body's.
  Item serve(const std::string& name, const std::string& body, int64_t reportType = 0) {
    files_.Put(name, body);
    Item i;
    i.set_id(1);
    i.set_frequency(60);
    i.set_scriptname(name);
    i.set_scriptmd5(Md5Hex(body));
    i.set_metricname("app." + name);
    i.set_reporttype(reportType);
    return i;
  }
  // Failed runs of i during this test (the statistics live as long as the process).
  int64_t failed(const Item& i) {
    return GetFailedNumMap()[i.scriptname()] - failedAtStart_[i.scriptname()];
  }
  std::vector<MetricValue> sent() {
    std::vector<MetricValue> out;
    for (const auto& r : sink_.Updates()) {
      for (const auto& v : r.metricvalues()) out.push_back(v);
    }
    return out;
  }

  AgentEnv env_;
  tools::transfer_sink::TransferSink sink_;
  FileServer files_;
  std::string dir_;
  PluginDeps deps_;
  std::map<std::string, int64_t> failedAtStart_;
};

TEST_F(Plugin, NumericOutputIsSentWithAHealthPoint) {
  const int64_t before = Stats().PluginProcesNum.load();
  Item i = serve("two.sh", "#!/bin/sh\n"
                           "echo '[{\"value\":1.5,\"tags\":\"k=a\",\"Metric\":\"x\",\"Endpoint\":\"y\"},'\n"
                           "echo ' {\"Value\":2,\"Tags\":\"k=b\",\"MetricType\":\"counter\"}]'\n"
                           "echo 'a warning' >&2\n");
  PluginRun(i, deps_);
  ASSERT_EQ(sent().size(), 3u);
  auto v = sent();
  EXPECT_EQ(v[0].metric(), "app.two.sh");
  EXPECT_EQ(v[0].endpoint(), "127.0.0.2");
  EXPECT_EQ(v[0].tags(), "k=a");
  EXPECT_EQ(v[0].value(), 1.5);
  EXPECT_EQ(v[0].frequency(), 60);
  EXPECT_NEAR(v[0].timestamp(), std::time(nullptr), 5);
  EXPECT_EQ(v[1].metrictype(), "counter");
  EXPECT_EQ(v[2].metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(v[2].tags(), "plugin=app.two.sh");
  EXPECT_EQ(v[2].value(), 1);
  EXPECT_EQ(Stats().PluginProcesNum.load() - before, 2);
  EXPECT_EQ(failed(i), 0) << "standard error with exit status 0 does not fail a run";
  EXPECT_TRUE(env_.LogHas("[plugins][PluginRun] exec plugin:" + dir_ +
                          "two.sh stderr, error:a warning\n"));
  EXPECT_EQ(GetCurrentLatencyMap().count("two.sh"), 1u);
  EXPECT_EQ(GetMaxLantencyMap().count("two.sh"), 1u);
}

TEST_F(Plugin, FailedRunsAreCountedAndSendNothing) {
  struct Case {
    std::string name, script;
    int64_t reportType;
    bool fails;
    std::string log;
  };
  const Case cases[] = {
      {"notjson.sh", "#!/bin/sh\necho hello\n", 0, true,
       "json.Unmarshal stdout of " + dir_ + "notjson.sh fail."},
      {"exit3.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\nexit 3\n", 0, true,
       "exec plugin:" + dir_ + "exit3.sh failed, error:exit status 3"},
      {"type2.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\n", 2, false,
       "exec plugin:" + dir_ + "type2.sh success,jobid:"},
      {"type7.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\n", 7, false,
       "[plugins][PluginRun] plugin.ReportType illegal"},
      {"strbad.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\n", 1, false,
       "json.Unmarshal stdout of " + dir_ + "strbad.sh fail."},
  };
  for (const auto& c : cases) {
    Item i = serve(c.name, c.script, c.reportType);
    PluginRun(i, deps_);
    EXPECT_EQ(failed(i), c.fails ? 1 : 0) << c.name;
    EXPECT_TRUE(env_.LogHas(c.log)) << c.name;
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(sink_.StringUpdates().empty());

  Item s = serve("str.sh", "#!/bin/sh\necho '[{\"Value\":\"up\",\"Tags\":\"t=1\"}]'\n", 1);
  PluginRun(s, deps_);
  ASSERT_EQ(sink_.StringUpdates().size(), 1u);
  EXPECT_EQ(sink_.StringUpdates()[0].metricvalues(0).value(), "up");
  EXPECT_EQ(sink_.StringUpdates()[0].metricvalues(0).metric(), "app.str.sh");
}

TEST_F(Plugin, TimeoutKillsTheScriptAndItsChildrenAndSendsAZeroPoint) {
  Item i = serve("slow.sh", "#!/bin/sh\nsleep 60 &\necho $! > \"$0.child\"\nsleep 60\n");
  ASSERT_EQ(i.scripttimeout(), 0);
  const auto started = std::chrono::steady_clock::now();
  PluginRun(i, deps_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
      << "the injected default limit applies to ScriptTimeout 0";
  EXPECT_EQ(failed(i), 1);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(sent()[0].value(), 0);
  EXPECT_EQ(sent()[0].tags(), "plugin=app.slow.sh");
  pid_t child = std::stoi(ReadFile(dir_ + "slow.sh.child"));
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream st("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    return !(st >> pid >> comm >> state) || state == "Z";
  })) << "the script's child was killed with its group";
}

TEST_F(Plugin, FilesAreFetchedOnlyWhenMissingOrStale) {
  Item i = serve("cached.sh", "#!/bin/sh\necho '[]'\n");
  PluginRun(i, deps_);
  EXPECT_EQ(files_.Gets("cached.sh"), 1);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "cached.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  PluginRun(i, deps_);
  EXPECT_EQ(files_.Gets("cached.sh"), 1) << "a matching digest is not fetched again";

  WriteFile(dir_ + "cached.sh", "#!/bin/sh\necho stale\n");
  PluginRun(i, deps_);
  EXPECT_EQ(files_.Gets("cached.sh"), 2);
  EXPECT_EQ(ReadFile(dir_ + "cached.sh"), "#!/bin/sh\necho '[]'\n") << "a stale file is replaced";
  EXPECT_EQ(failed(i), 0);

  // The server's copy no longer has the listed digest: nothing is written and the run fails.
  files_.Put("cached.sh", "#!/bin/sh\necho tampered\n");
  WriteFile(dir_ + "cached.sh", "#!/bin/sh\necho stale\n");
  PluginRun(i, deps_);
  EXPECT_EQ(ReadFile(dir_ + "cached.sh"), "#!/bin/sh\necho stale\n");
  EXPECT_EQ(failed(i), 1);
  Item missing = serve("gone.sh", "x");
  files_.Put("gone.sh", "y");
  PluginRun(missing, deps_);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "gone.sh"));
  EXPECT_EQ(failed(missing), 1);
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos)
        << "no temporary file left: " << e.path();
  }
}

TEST_F(Plugin, ListsThatDoNotFitOrNamesOutsideTheDirectoryFail) {
  Item two = serve("a.sh,b.sh", "x");
  PluginRun(two, deps_);
  EXPECT_EQ(failed(two), 1);
  EXPECT_TRUE(env_.LogHas("[plugins][PluginRun] number of scripts is not equal number of md5sum"));
  EXPECT_EQ(files_.Gets("a.sh") + files_.Gets("b.sh"), 0);
  EXPECT_EQ(GetCurrentLatencyMap().count("a.sh,b.sh"), 1u) << "latency is recorded on every path";

  for (std::string bad : {"../escape.sh", "..", "", "sub/x.sh"}) {
    Item i = serve(bad.empty() ? "empty" : bad, "#!/bin/sh\n");
    i.set_scriptname(bad);
    PluginRun(i, deps_);
    EXPECT_EQ(failed(i), 1) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(env_.dir().Join("escape.sh")));
  EXPECT_EQ(files_.Gets("../escape.sh"), 0);
}

// A manual clock that counts the sleeps begun, so the test knows which wait the task is in.
class CountingClock final : public common::time::Clock {
 public:
  TimePoint Now() override { return m.Now(); }
  MonoPoint Monotonic() override { return m.Monotonic(); }
  void Sleep(Duration d) override {
    ++sleeps;
    m.Sleep(d);
  }
  // Waits until the task sleeps in its n-th wait.
  bool InSleep(int n) { return WaitFor([&] { return sleeps.load() >= n; }) && m.WaitForSleepers(1); }
  common::time::ManualClock m;
  std::atomic<int> sleeps{0};
};

// A mismatch still counts every element of the output, which is logged cut to its first KiB.
TEST_F(Plugin, AMismatchCountsEveryElementAndTheOutputLogIsCut) {
  const int64_t before = Stats().PluginProcesNum.load();
  // 3002 elements, the second a text value.
  Item i = serve("mixed.sh",
                 "#!/bin/sh\n"
                 "printf '[{\"Value\":1},{\"Value\":\"x\"}'\n"
                 "for n in $(seq 3000); do printf ',{\"Value\":2}'; done\n"
                 "echo ']'\n");
  PluginRun(i, deps_);
  EXPECT_EQ(Stats().PluginProcesNum.load() - before, 3002);
  EXPECT_EQ(failed(i), 1);
  EXPECT_TRUE(sent().empty());
  // 26 + 3000 * 12 + 2 bytes, of which 4096 are logged.
  EXPECT_TRUE(env_.LogHas("... (31932 bytes more)"));
}

TEST(PluginScheduler, OffsetThenEveryPeriodAndStopWithoutAnotherRun) {
  CountingClock clock;
  common::random::FakeRandom random({3});
  std::atomic<int> runs{0};
  SchedulerDeps deps;
  deps.run.clock = &clock;
  deps.run.random = &random;
  // The first run takes 25 s of the clock: the ticks at 23 and 33 fall during it.
  deps.runOnce = [&](const Item&, const PluginDeps&) {
    if (++runs == 1) clock.m.Advance(std::chrono::seconds(25));
  };
  Item i;
  i.set_frequency(10);
  i.set_scriptname("sched.sh");
  auto s = PluginScheduler::New(i, deps);
  s->Schedule();
  std::weak_ptr<PluginScheduler> weak = s;
  s.reset();  // the task keeps its scheduler alive
  ASSERT_TRUE(clock.InSleep(1));
  clock.m.Advance(std::chrono::seconds(3));  // the offset
  ASSERT_TRUE(clock.InSleep(2));
  EXPECT_EQ(runs.load(), 0) << "the first run comes a period after the offset";
  clock.m.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(clock.InSleep(3));
  EXPECT_EQ(runs.load(), 2) << "a slow run is followed at once by one more";
  clock.m.Advance(std::chrono::seconds(4));  // 42: the tick at 33 was merged, the next is at 43
  EXPECT_EQ(runs.load(), 2);
  clock.m.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock.InSleep(4));
  EXPECT_EQ(runs.load(), 3);
  weak.lock()->Stop();
  clock.m.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(WaitFor([&] { return weak.expired(); })) << "the task ended and let go";
  EXPECT_EQ(runs.load(), 3);
}

}  // namespace
}  // namespace agent::plugins
