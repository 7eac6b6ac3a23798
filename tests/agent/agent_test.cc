// The agent binary end to end: modes, exit statuses, signals and fatal.log.
#include "agent/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/support.h"
#include "tests/support/zk_server.h"

namespace agent {
namespace {

using testsupport::Child;
using testsupport::RunToEnd;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string configWith(const std::string& logdir, const std::string& ip = "127.0.0.2",
                       const std::string& zk = "") {
  return R"({"ip":")" + ip + R"(","zk":")" + zk + R"(","log":{"logdir":")" + logdir +
         R"(","loglevel":"info"},"http":{"listen_port":)" +
         std::to_string(testsupport::FreePort()) + "}}";
}

TEST(Binary, VersionWinsOverUpdate) {
  TempDir dir;
  auto r = RunToEnd({AGENT_BINARY, "-v", "-u"}, dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "2.3.3\n");
}

TEST(Binary, BadCommandLinePrintsUsageAndExits2) {
  TempDir dir;
  for (auto args : std::vector<std::vector<std::string>>{
           {"-x"}, {"-c"}, {"-v=maybe"}, {"-t", "foo", "-c", "cfg.json"}}) {
    args.insert(args.begin(), AGENT_BINARY);
    auto r = RunToEnd(args, dir.path());
    EXPECT_EQ(r.exitStatus, 2) << args[1];
    EXPECT_NE(r.err.find("configuration file, json format"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("show version"), std::string::npos) << r.err;
  }
}

TEST(Binary, ConfigurationFailuresExit1) {
  TempDir dir;
  WriteFile(dir.Join("frac.json"), R"({"transfer":{"interval":1.5}})");
  WriteFile(dir.Join("trunc.json"), R"({"transfer":{"interval":)");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{AGENT_BINARY, "-c", dir.Join("none.json")},
       "[ERROR][config][LoadConfig] config file: " + dir.Join("none.json") + " is not existent."},
      {{AGENT_BINARY, "-c", dir.Join("frac.json")},
       "[ERROR][config][LoadConfig] parse config file: " + dir.Join("frac.json") + " fail: "},
      {{AGENT_BINARY, "-c", dir.Join("trunc.json")},
       "[ERROR][config][LoadConfig] parse config file: " + dir.Join("trunc.json") + " fail: "},
      // The update mode loads the configuration too.
      {{AGENT_BINARY, "-u", "-d", std::string(40, 'x'), "-c", dir.Join("frac.json")},
       "parse config file"},
  };
  for (const auto& c : cases) {
    auto r = RunToEnd(c.args, dir.path());
    EXPECT_EQ(r.exitStatus, 1) << c.want;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    // The plain standard-error head: date, time, source file and line.
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \w+\.cc:\d+: )")))
        << r.err;
  }
}

TEST(Binary, UpdateWithNothingListening) {
  TempDir dir;
  WriteFile(dir.Join("cfg.json"), configWith(dir.Join("log")));
  auto r = RunToEnd({AGENT_BINARY, "-u", "-d", std::string(40, 'x'), "-c", dir.Join("cfg.json")},
                    dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
}

TEST(Binary, LoggerFailureExits255) {
  TempDir dir;
  WriteFile(dir.Join("file"), "");
  WriteFile(dir.Join("cfg.json"), configWith(dir.Join("file/sub")));
  auto r = RunToEnd({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path());
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.out.rfind("Init Logger fail:", 0), 0u) << r.out;
}

int fatalLines(const std::string& dir) {
  std::string text = testsupport::ReadFile(dir + "/log/fatal.log");
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Binary, SignalsStopTheAgent) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGQUIT, "quit"}};
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.Join("cfg.json"), configWith(dir.Join("log")));
    Child agent({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path());
    ASSERT_TRUE(testsupport::WaitFor([&] { return fatalLines(dir.path()) == 1; }))
        << agent.Stderr();
    EXPECT_NE(agent.Stdout().find("[main] start agent success\n"), std::string::npos);
    agent.Signal(c.sig);
    ASSERT_TRUE(agent.Wait());
    EXPECT_EQ(agent.ExitStatus(), 0) << c.name;
    std::string err = agent.Stderr();
    size_t stopLine = err.find(std::string("[main] stop begin.Signal: ") + c.name);
    ASSERT_NE(stopLine, std::string::npos) << err;
    EXPECT_NE(err.find("[main] stopping agent ok", stopLine), std::string::npos) << err;
  }
}

TEST(Binary, EveryStartAddsAFatalLogLine) {
  TempDir dir;
  WriteFile(dir.Join("cfg.json"), configWith(dir.Join("log")));
  for (int i = 1; i <= 2; ++i) {
    Child agent({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path());
    ASSERT_TRUE(testsupport::WaitFor([&] { return fatalLines(dir.path()) == i; }));
    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Wait());
  }
  std::string fatal = testsupport::ReadFile(dir.Join("log/fatal.log"));
  std::regex line(
      R"(agent start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n)");
  auto begin = std::sregex_iterator(fatal.begin(), fatal.end(), line);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << fatal;
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("log/fatal.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0660, 0u);
}

// Standard output is line-buffered from the start, also into a file or a pipe: a line printed
// while the agent runs is there before it ends (here fatal.log cannot be opened, being a
// directory).
TEST(Binary, StandardOutputIsLineBuffered) {
  TempDir dir;
  WriteFile(dir.Join("cfg.json"), configWith(dir.Join("log")));
  std::filesystem::create_directories(dir.Join("log/fatal.log"));
  Child agent({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path());
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return agent.Stdout().find("[main] open fatal path err: " + dir.Join("log/fatal.log")) !=
           std::string::npos;
  })) << agent.Stdout();
  agent.Signal(SIGKILL);
  ASSERT_TRUE(agent.Wait());
}

// Start-up waits for the first ZooKeeper session without a deadline and goes on as soon as the
// server is up; a signal during that wait ends the process as its default effect would.
TEST(Binary, StartUpWaitsForZooKeeper) {
  testsupport::ZkServer zk;
  TempDir dir;
  std::string cfg = configWith(dir.Join("log"), "127.0.0.2", zk.ConnectString());
  cfg.insert(cfg.size() - 1,
             R"(,"transfer":{"ns":"/agent/transfer"},"heartbeat":{"ns":"/agent/hb"})");
  WriteFile(dir.Join("cfg.json"), cfg);
  {
    Child agent({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(agent.Stdout(), "") << "start-up went on without ZooKeeper";
    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Wait());
    EXPECT_EQ(agent.TermSignal(), SIGTERM);
  }
  Child agent({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(zk.Start());
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return agent.Stdout().find("[main] start agent success") != std::string::npos; },
      std::chrono::seconds(60)))
      << agent.Stderr();
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait());
  EXPECT_EQ(agent.ExitStatus(), 0);
}

// Without a configured ip the agent resolves one; a ZooKeeper server that refuses keeps it
// trying, and a signal then still ends it.
TEST(Binary, SignalDuringIpResolutionEndsTheProcess) {
  TempDir dir;
  WriteFile(dir.Join("cfg.json"), configWith(dir.Join("log"), "", ""));
  Child agent({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path(),
              {{"AGENT_HOST_ROOT", dir.path()}});
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return agent.Stderr().find("get local addr failed") != std::string::npos;
  })) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("[INFO][main][main] ip is not configured,resolve it"),
            std::string::npos);
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait());
  EXPECT_EQ(agent.TermSignal(), SIGTERM);
}

}  // namespace
}  // namespace agent
