#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/cache/spool.h"
#include "agent/plugins/cmd.h"
#include "agent/plugins/md5.h"
#include "agent/plugins/scheduler.h"
#include "agent/plugins/stats.h"
#include "agent/plugins/util.h"
#include "httplib.h"
#include "tests/support/agent_env.h"
#include "tests/support/task_limit.h"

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
  Item i = serve("two.sh",
                 "#!/bin/sh\n"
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
  // The script's line feed is escaped: its output cannot start a log line of its own.
  EXPECT_TRUE(env_.LogHas("[plugins][PluginRun] exec plugin:" + dir_ +
                          "two.sh stderr, error:a warning\\n,jobid:"));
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

  // The system would see the name end at the NUL, and check and run ok.sh in its place.
  Item nul = serve("ok.sh", "#!/bin/sh\n");
  nul.set_scriptname(std::string("ok.sh\0x.sh", 10));
  PluginRun(nul, deps_);
  EXPECT_EQ(failed(nul), 1);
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
  bool InSleep(int n) {
    return WaitFor([&] { return sleeps.load() >= n; }) && m.WaitForSleepers(1);
  }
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
  ASSERT_TRUE(s->Schedule().ok());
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

// Per-plugin figures last as long as a holder of the name: a plugin scheduled anew with a
// changed item keeps them, one that left the list takes them along, so the maps hold the plugins
// of the list rather than every name the service ever sent.
TEST(PluginStats, FiguresLastAsLongAsTheNameIsHeld) {
  PluginStats s;
  auto first = s.Hold("a.sh");
  s.RecordRun("a.sh", 30);
  s.RecordFailure("a.sh");
  s.RecordRun("adhoc.sh", 1);
  auto second = s.Hold("a.sh");  // the changed item's scheduler, made before the old one ends
  first.reset();
  EXPECT_EQ(s.PluginMaxLatencyMap.Copy().at("a.sh"), 30);
  EXPECT_EQ(s.PluginFailedLatencyMap.Copy().at("a.sh"), 1);
  second.reset();
  for (auto* m : {&s.PluginLatencyMap, &s.PluginMaxLatencyMap, &s.PluginFailedLatencyMap}) {
    EXPECT_EQ(m->Copy().count("a.sh"), 0u);
  }
  EXPECT_EQ(s.PluginLatencyMap.Copy().count("adhoc.sh"), 1u) << "never held: kept";
  auto again = s.Hold("a.sh");
  s.RecordRun("a.sh", 4);
  EXPECT_EQ(s.PluginMaxLatencyMap.Copy().at("a.sh"), 4) << "listed again: a fresh start";
  EXPECT_EQ(s.HeldNames(), 1u);
}

// The scheduler is the holder: its runs' figures stay while it lives and go when its task has
// ended after a Stop.
TEST(PluginScheduler, HoldsItsNameInTheStatisticsUntilItsTaskEnds) {
  CountingClock clock;
  common::random::FakeRandom random({1});
  SchedulerDeps deps;
  deps.run.clock = &clock;
  deps.run.random = &random;
  std::atomic<int> runs{0};
  deps.runOnce = [&](const Item& item, const PluginDeps&) {
    Stats().RecordRun(item.scriptname(), 12);
    ++runs;
  };
  Item i;
  i.set_frequency(10);
  i.set_scriptname("held.sh");
  auto s = PluginScheduler::New(i, deps);
  ASSERT_TRUE(s->Schedule().ok());
  std::weak_ptr<PluginScheduler> weak = s;
  s.reset();
  ASSERT_TRUE(clock.InSleep(1));
  clock.m.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock.InSleep(2));
  clock.m.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(clock.InSleep(3));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(GetCurrentLatencyMap().at("held.sh"), 12);
  weak.lock()->Stop();
  clock.m.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
  EXPECT_EQ(GetCurrentLatencyMap().count("held.sh"), 0u);
  EXPECT_EQ(GetMaxLantencyMap().count("held.sh"), 0u);
}

TEST(PluginScheduler, HugeFrequencySleepsInsteadOfRunningAtOnce) {
  CountingClock clock;
  common::random::FakeRandom random({0});
  std::atomic<int> runs{0};
  SchedulerDeps deps;
  deps.run.clock = &clock;
  deps.run.random = &random;
  deps.runOnce = [&](const Item&, const PluginDeps&) { ++runs; };
  Item i;
  i.set_frequency(INT64_MAX);
  i.set_scriptname("huge.sh");
  auto s = PluginScheduler::New(i, deps);
  ASSERT_TRUE(s->Schedule().ok());
  // A deadline that wrapped into the past ran the plugin in a loop without a wait.
  ASSERT_TRUE(clock.InSleep(2));
  clock.m.Advance(std::chrono::hours(24 * 365 * 100));
  ASSERT_TRUE(clock.m.WaitForSleepers(1));
  EXPECT_EQ(runs.load(), 0);
  s->Stop();
  clock.m.Advance(common::time::Clock::Duration::max());  // wakes it at the far end of time
  std::weak_ptr<PluginScheduler> weak = s;
  s.reset();
  ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
  EXPECT_EQ(runs.load(), 0);
}

// Under a full pids limit (a plugin's children filling the agent's cgroup) neither the
// scheduler's thread nor a command can start: both report it, and both work once there is
// room again. Each check in the limited child has its own exit status.
TEST(PluginScheduler, AFullTaskLimitIsReportedAndTheNextStartRuns) {
  // The child may run as an unprivileged user: its default log directory ("log") goes here.
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  std::string skip;
  int code = testsupport::RunWithTaskLimit(
      [&](testsupport::TaskLimit& limit) {
        if (::chdir(dir.path().c_str()) != 0) return 9;
        common::random::FakeRandom random({0});
        std::atomic<int> runs{0};
        SchedulerDeps deps;
        deps.run.random = &random;
        deps.runOnce = [&](const Item&, const PluginDeps&) { ++runs; };
        Item i;
        i.set_frequency(1);
        i.set_scriptname("limited.sh");
        auto s = PluginScheduler::New(i, deps);
        if (!limit.Block()) return 10;
        if (s->Schedule().code() != absl::StatusCode::kResourceExhausted) return 11;
        ShellResult r = RunShell("echo refused", std::chrono::seconds(5));
        if (r.err.ok() || r.isTimeout) return 12;
        if (!limit.Lift()) return 13;
        if (!s->Schedule().ok()) return 14;
        if (!WaitFor([&] { return runs.load() > 0; })) return 15;
        s->Stop();
        r = RunShell("echo room", std::chrono::seconds(5));
        return r.err.ok() && r.out == "room\n" ? 0 : 16;
      },
      &skip);
  if (code < 0) GTEST_SKIP() << skip;
  EXPECT_EQ(code, 0);
}

// Both services down: a numeric run's values and health point go to each service's spool
// (counted), and the re-senders deliver them once the services are back.
TEST_F(Plugin, NumericValuesAreSpooledWhileTheServiceIsDown) {
  tools::transfer_sink::TransferSink gray;
  ASSERT_TRUE(gray.Start());
  AgentEnv::Register("transfergray", {&gray});
  config::UpdateConfig([](config::GlobalConfig& c) { c.transfer.gray = "/gray"; });
  const int64_t before = Stats().PluginSpooledNum.load();
  Item i = serve("down.sh", "#!/bin/sh\necho '[{\"Value\":7,\"Tags\":\"k=a\"}]'\n");
  sink_.Stop();
  gray.Stop();
  PluginRun(i, deps_);
  EXPECT_EQ(Stats().PluginSpooledNum.load() - before, 4) << "two values for each service";

  ASSERT_TRUE(sink_.Start());
  ASSERT_TRUE(gray.Start());
  common::time::FakeClock later(std::chrono::system_clock::now() + std::chrono::seconds(120));
  common::random::FakeRandom zero({0});
  cache::Spool resender({&later, &zero});
  auto cfg = config::Config();
  resender.At(cfg->resend.datadir).ScanOnce(cache::SpoolSettings::Current());
  resender.At(cfg->resend.datadirgray).ScanOnce(cache::SpoolSettings::Current());
  for (auto* s : {&sink_, &gray}) {
    std::vector<std::string> got;
    for (const auto& r : s->Updates()) {
      for (const auto& v : r.metricvalues()) got.push_back(v.metric() + " " + v.tags());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"app.down.sh k=a",
                                             "sys.host.plugin.timeout plugin=app.down.sh"}));
  }
}

}  // namespace
}  // namespace agent::plugins
