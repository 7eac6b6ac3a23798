// The agent binary end to end: modes, exit statuses, signals and fatal.log.
#include "agent/agent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "brantle/message/proto/navo/navo.55000.56000.pb.h"
#include "brantle/utils/zookeeper/zookeeper.h"
#include "tests/support/notify_socket.h"
#include "tests/support/support.h"
#include "tests/support/zk_server.h"
#include "tools/transfer_sink/sink.h"

namespace agent {
namespace {

using testsupport::Child;
using testsupport::RunToEnd;
using testsupport::TempDir;
using testsupport::WriteFile;

// The pieces are joined without JSON escaping, so the arguments must be plain text with no quotes
// or backslashes. FreePort is asked on each call, so a test that must write the same configuration
// twice keeps the returned string.
std::string configWith(const std::string& logdir, const std::string& ip = "127.0.0.2",
                       const std::string& zk = "") {
  return R"({"ip":")" + ip + R"(","zk":")" + zk + R"(","log":{"logdir":")" + logdir +
         R"(","loglevel":"info"},"http":{"listen_port":)" +
         std::to_string(testsupport::FreePort()) + "}}";
}

// The temporary directory holds no configuration file, so the run can succeed only if -v is
// answered before the update mode needs one.
TEST(Binary, VersionWinsOverUpdate) {
  TempDir dir;
  auto r = RunToEnd({AGENT_BINARY, "-v", "-u"}, dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  // The whole of standard output is compared, so nothing else may be printed with the version, and
  // this literal changes together with the agent's version.
  EXPECT_EQ(r.out, "2.3.3\n");
}

TEST(Binary, BadCommandLinePrintsUsageAndExits2) {
  TempDir dir;
  // The last case names a cfg.json that was never written. Status 2 rather than 1 there shows that
  // the command line is refused before the configuration is read.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-x"}, {"-c"}, {"-v=maybe"}, {"-t", "foo", "-c", "cfg.json"}}) {
    // The loop variable is a copy, so it can be changed in place. After the insert args[0] is the
    // binary and args[1] the first flag, which is what a failure message prints.
    args.insert(args.begin(), AGENT_BINARY);
    auto r = RunToEnd(args, dir.path());
    EXPECT_EQ(r.exitStatus, 2) << args[1];
    EXPECT_NE(r.err.find("configuration file, json format"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("show version"), std::string::npos) << r.err;
  }
}

TEST(Binary, ConfigurationFailuresExit1) {
  TempDir dir;
  // This one is well-formed JSON with a fraction where the setting takes none, while trunc.json
  // breaks off inside the object. Both must end in the same message, whose tail after "fail: " is
  // left unchecked because it depends on the cause.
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

// The configuration loads, but its port comes from FreePort and no agent is started on it, so the
// update fails at the request and not at the settings. The error is expected on standard output,
// unlike the configuration errors, which go to standard error.
TEST(Binary, UpdateWithNothingListening) {
  TempDir dir;
  WriteFile(dir.Join("cfg.json"), configWith(dir.Join("log")));
  auto r = RunToEnd({AGENT_BINARY, "-u", "-d", std::string(40, 'x'), "-c", dir.Join("cfg.json")},
                    dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  // With position 0, rfind can match only at the very start, which makes this a prefix test; a
  // match further on gives npos.
  EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
}

TEST(Binary, LoggerFailureExits255) {
  TempDir dir;
  WriteFile(dir.Join("file"), "");
  // The parent of the log directory is a regular file, so creating the directory fails whatever
  // rights the test runs with.
  WriteFile(dir.Join("cfg.json"), configWith(dir.Join("file/sub")));
  auto r = RunToEnd({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path());
  // The status differs from the 1 of a configuration failure and the 2 of a bad command line, so a
  // caller can tell the three apart.
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.out.rfind("Init Logger fail:", 0), 0u) << r.out;
}

// Counts newlines, so a line still being written is not counted yet. The path is fixed to
// log/fatal.log under dir, so the configuration must set its logdir to dir.Join("log").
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
    // A new directory for each signal starts fatal.log from nothing; with a shared one the count
    // would be 2 in the second round and the wait for 1 would fail.
    TempDir dir;
    WriteFile(dir.Join("cfg.json"), configWith(dir.Join("log")));
    Child agent({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path());
    ASSERT_TRUE(testsupport::WaitFor([&] { return fatalLines(dir.path()) == 1; }))
        << agent.Stderr();
    // Looked up once without waiting, so this also requires the success line to be out before the
    // line in fatal.log that ended the wait above.
    EXPECT_NE(agent.Stdout().find("[main] start agent success\n"), std::string::npos);
    agent.Signal(c.sig);
    ASSERT_TRUE(agent.Wait());
    EXPECT_EQ(agent.ExitStatus(), 0) << c.name;
    std::string err = agent.Stderr();
    size_t stopLine = err.find(std::string("[main] stop begin.Signal: ") + c.name);
    ASSERT_NE(stopLine, std::string::npos) << err;
    // The search starts at the stop line, so the two messages must come in this order.
    EXPECT_NE(err.find("[main] stopping agent ok", stopLine), std::string::npos) << err;
  }
}

TEST(Binary, EveryStartAddsAFatalLogLine) {
  // Both runs share this directory on purpose: if a start truncated fatal.log, the second round
  // would find one line instead of two.
  TempDir dir;
  WriteFile(dir.Join("cfg.json"), configWith(dir.Join("log")));
  for (int i = 1; i <= 2; ++i) {
    Child agent({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path());
    ASSERT_TRUE(testsupport::WaitFor([&] { return fatalLines(dir.path()) == i; }));
    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Wait());
  }
  std::string fatal = testsupport::ReadFile(dir.Join("log/fatal.log"));
  // The fraction of the second may be missing or have up to nine digits, but the m=+ reading needs
  // exactly nine, as in m=+0.012345678. The regex is a named variable because sregex_iterator
  // keeps a pointer to it.
  std::regex line(
      R"(agent start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n)");
  auto begin = std::sregex_iterator(fatal.begin(), fatal.end(), line);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << fatal;
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("log/fatal.log").c_str(), &st), 0);
  // Leaves the permission bits outside 0660, which must be none: 0640 gives 0 and passes, 0644
  // leaves 0004 and fails.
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
  // The text has to show up while the process is alive. With full buffering one short line would
  // sit in the buffer and this wait would run out.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return agent.Stdout().find("[main] open fatal path err: " + dir.Join("log/fatal.log")) !=
           std::string::npos;
  })) << agent.Stdout();
  agent.Signal(SIGKILL);
  ASSERT_TRUE(agent.Wait());
}

// ZooKeeper that does not answer at start: start-up says so, goes on after its bound with an
// empty name container, and the values collected meanwhile reach the transfer service found by
// name once ZooKeeper answers.
TEST(Binary, StartsWithoutZooKeeperAndDeliversOnceItAnswers) {
  // The server runs twice in this test: first to take the service's node, then again after the
  // outage. The test relies on the node and the connect string being the same the second time.
  testsupport::ZkServer zk;
  ASSERT_TRUE(zk.Start());
  tools::transfer_sink::TransferSink sink;
  ASSERT_TRUE(sink.Start());
  {
    // The service's node is in place when ZooKeeper comes back, as in production.
    auto admin = brantle::utils::zookeeper::ZkConn::Open(zk.ConnectString());
    ASSERT_TRUE(admin.ok());
    nimbra::navo::NameNodeContent n;
    n.set_ip("127.0.0.1");
    n.set_port(static_cast<uint32_t>(sink.port()));
    // The node lies under /zd/transfer, the same path as transfer.ns in the configuration below,
    // and holds the sink's address as a serialized message.
    ASSERT_TRUE((*admin)->Create("/zd/transfer/sink", n.SerializeAsString(), false).ok());
    (*admin)->Close();
  }
  zk.Stop();
  TempDir dir;
  // The one-second intervals make sure that values are collected during the short outage, and the
  // resend section gives them a spool directory to wait in.
  WriteFile(dir.Join("cfg.json"), R"({"ip":"127.0.0.2","zk":")" + zk.ConnectString() + R"(",
    "transfer":{"ns":"/zd/transfer","enabled":true,"interval":1,"timeout":2},
    "interval":{"cpu":1,"mem":1,"load":1,"net":1,"diskio":1,"agent":1},
    "log":{"logdir":")" + dir.Join("log") +
                                      R"(","loglevel":"INFO"},
    "package":{"size":100,"frequency":1,"queuelen":10000},
    "resend":{"enabled":true,"splittime":2,"retentiontime":3600,"datadir":")" +
                                      dir.Join("spool") + R"("}})");
  Child agent({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path());
  // Start-up finishes only after the 12 s bound named in the warning below, so the limit here has
  // to lie well above it.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return agent.Stdout().find("[main] start agent success") != std::string::npos; },
      std::chrono::seconds(60)))
      << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("[WARN][ns][InitNameService] no answer from zk servers " +
                                zk.ConnectString() + " within 12 s"),
            std::string::npos)
      << agent.Stderr();
  EXPECT_NE(testsupport::ReadFiles(dir.Join("log"))
                .find("[WARN][zookeeper][Open] no session yet with zk servers [" +
                      zk.ConnectString() + "]"),
            std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // values of the outage
  // The steady clock measures the elapsed time, while the wall clock is needed to compare with the
  // timestamps the values carry. Both are read before the server starts, so a smaller timestamp
  // can only come from the outage.
  const auto restart = std::chrono::steady_clock::now();
  const int64_t restartUnix = static_cast<int64_t>(std::time(nullptr));
  ASSERT_TRUE(zk.Start());
  auto outageValue = [&] {
    for (const auto& u : sink.Updates()) {
      for (const auto& v : u.metricvalues()) {
        // Whole seconds are compared strictly: with a restart at 1000.7 the limit is 1000, so a
        // value stamped 999 counts and one stamped 1000 does not.
        if (v.timestamp() < restartUnix) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitFor(outageValue, std::chrono::seconds(150))) << agent.Stderr();
  std::printf("first value of the outage delivered %.1f s after ZooKeeper started\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restart).count());
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait());
  EXPECT_EQ(agent.ExitStatus(), 0);
}

// A fresh ZooKeeper where the transfer service registers only after the agent's first fetch:
// the watch on the missing node brings the service in at once, not at the 300 s refresh.
TEST(Binary, TransferServiceRegisteredAfterStartIsUsedAtOnce) {
  testsupport::ZkServer zk;
  ASSERT_TRUE(zk.Start());
  tools::transfer_sink::TransferSink sink;
  ASSERT_TRUE(sink.Start());
  TempDir dir;
  WriteFile(dir.Join("cfg.json"), R"({"ip":"127.0.0.2","zk":")" + zk.ConnectString() + R"(",
    "transfer":{"ns":"/zl/transfer","enabled":true,"interval":1,"timeout":2},
    "interval":{"cpu":1,"mem":1,"load":1,"net":1,"diskio":1,"agent":1},
    "log":{"logdir":")" + dir.Join("log") +
                                      R"(","loglevel":"INFO"},
    "package":{"size":100,"frequency":1,"queuelen":10000}})");
  Child agent({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path());
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return agent.Stdout().find("[main] start agent success") != std::string::npos; },
      std::chrono::seconds(60)))
      << agent.Stderr();
  // Gives the agent time to look for the node and find it missing. Registering earlier could let
  // the first fetch succeed, and the watch would not be exercised.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(sink.Updates().empty());
  const auto registered = std::chrono::steady_clock::now();
  ASSERT_TRUE(sink.Register(zk.ConnectString(), "/zl/transfer").ok());
  // The limit of 60 s is far below the 300 s refresh, so passing shows that the watch brought the
  // service in and not the refresh.
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return !sink.Updates().empty(); }, std::chrono::seconds(60)))
      << testsupport::ReadFiles(dir.Join("log"));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - registered).count();
  std::printf("first value delivered %.1f s after the transfer service registered\n", took);
  EXPECT_NE(testsupport::ReadFiles(dir.Join("log"))
                .find("/zl/transfer does not exist, its creation is watched"),
            std::string::npos);
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait());
  EXPECT_EQ(agent.ExitStatus(), 0);
}

// With ip the loopback address the API has one listener, where two would collide.
TEST(Binary, LoopbackIpOpensOneListener) {
  TempDir dir;
  // Chosen here and not through configWith, because the test needs the number again for the
  // listening line and for its own connection.
  const int port = testsupport::FreePort();
  WriteFile(dir.Join("cfg.json"), R"({"ip":"127.0.0.1","log":{"logdir":")" + dir.Join("log") +
                                      R"("},"http":{"enabled":true,"listen_port":)" +
                                      std::to_string(port) + "}}");
  Child agent({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path());
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return agent.Stdout().find("[main] start agent success") != std::string::npos;
  })) << agent.Stderr();
  // The closing newline is part of the search text, so port 8080 cannot pass for port 808.
  EXPECT_NE(agent.Stderr().find("http listening 127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos)
      << agent.Stderr();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake for a listening socket, so this shows that the port is open
  // on loopback, not that a request gets an answer.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait());
  EXPECT_EQ(agent.ExitStatus(), 0);
}

// Under a service manager: READY=1 after start-up, WATCHDOG=1 while it runs, SIGHUP reloads
// (a file that fails to load leaves the agent running), STOPPING=1 at the stop.
TEST(Binary, TellsTheServiceManager) {
  TempDir dir;
  // The socket has to exist before the agent starts, or the first notification would have nowhere
  // to go.
  testsupport::NotifySocket manager(dir.Join("notify"));
  ASSERT_TRUE(manager.ok());
  // Kept so that the second reload writes back exactly the configuration the agent started with;
  // another call to configWith could pick a different port.
  const std::string good = configWith(dir.Join("log"));
  WriteFile(dir.Join("cfg.json"), good);
  // WATCHDOG_USEC is in microseconds, so this asks for a sign of life at least every 2 s; the 5 s
  // allowed for each one below leaves slack.
  Child agent({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path(),
              {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "2000000"}});
  std::vector<std::string> seen;
  ASSERT_TRUE(manager.ReceiveUntil("READY=1", std::chrono::seconds(30), &seen)) << agent.Stderr();
  // READY=1 must be the first and only message so far, so no watchdog message may precede it.
  EXPECT_EQ(seen, std::vector<std::string>{"READY=1"});
  EXPECT_NE(agent.Stdout().find("[main] start agent success"), std::string::npos);
  // Two in a row show that the message is repeated and not sent just once after start-up.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(manager.Receive(std::chrono::seconds(5)), "WATCHDOG=1");
  }

  // The broken file comes first, so the good one also proves that a failed reload does not stop
  // later ones from working.
  struct Reload {
    std::string file;
    std::string stderrHas;
  } reloads[] = {
      {"{", "[ERROR][main] SIGHUP: reload failed, the running configuration stays:"},
      {good, "[INFO][config][LoadConfig] read config file: " + dir.Join("cfg.json") + " success"},
  };
  for (const auto& r : reloads) {
    WriteFile(dir.Join("cfg.json"), r.file);
    agent.Signal(SIGHUP);
    // Without this the RELOADING message of the first round could satisfy the check in the second.
    seen.clear();
    // READY=1 is expected after the failed reload too, since it ends the reloading state whatever
    // the outcome.
    ASSERT_TRUE(manager.ReceiveUntil("READY=1", std::chrono::seconds(10), &seen));
    bool reloading = false;
    // Both fields must arrive in one message, in this order. Every message received is searched
    // because watchdog messages may come in between.
    for (const auto& d : seen) reloading |= d.rfind("RELOADING=1\nMONOTONIC_USEC=", 0) == 0;
    EXPECT_TRUE(reloading) << r.file;
    ASSERT_TRUE(testsupport::WaitFor([&] {
      return agent.Stderr().find(r.stderrHas) != std::string::npos;
    })) << agent.Stderr();
    EXPECT_FALSE(agent.Exited());
  }

  agent.Signal(SIGTERM);
  // Watchdog messages may still arrive before STOPPING=1, and nullptr is passed since they are of
  // no interest here.
  ASSERT_TRUE(manager.ReceiveUntil("STOPPING=1", std::chrono::seconds(10), nullptr));
  ASSERT_TRUE(agent.Wait());
  EXPECT_EQ(agent.ExitStatus(), 0);
}

// When standard error is the journal's stream, each line carries its priority first; the text
// after it is the same.
TEST(Binary, JournalPriorityPrefix) {
  TempDir dir;
  // JOURNAL_STREAM holds the device and inode of the stream, so the shell takes them from its own
  // standard error; -L follows the /proc link to the file behind it. The command substitution
  // redirects only standard output, and exec keeps descriptor 2, so the agent sees the same file.
  // In sh -c the arguments after the script become $0, the binary, and $1, the configuration path.
  const std::string script =
      R"(JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec "$0" -c "$1")";
  auto r = RunToEnd({"/bin/sh", "-c", script, AGENT_BINARY, dir.Join("none.json")}, dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  // The missing file is used because it yields an error line at once; <3> is the syslog priority
  // for errors.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(R"(^<3>\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \w+\.cc:\d+: \[ERROR\]\[config\])")))
      << r.err;
}

// Without a configured ip the agent resolves one; a ZooKeeper server that refuses keeps it
// trying, and a signal then still ends it.
TEST(Binary, SignalDuringIpResolutionEndsTheProcess) {
  TempDir dir;
  WriteFile(dir.Join("cfg.json"), configWith(dir.Join("log"), "", ""));
  Child agent({AGENT_BINARY, "-c", dir.Join("cfg.json")}, dir.path(),
              {{"AGENT_HOST_ROOT", dir.path()}});
  // Waits for a failed attempt to be reported, so the signal arrives while the agent is resolving
  // and not before it got that far.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return agent.Stderr().find("get local addr failed") != std::string::npos;
  })) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("[INFO][main][main] ip is not configured,resolve it"),
            std::string::npos);
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait());
  // Here the process is ended by the signal itself, where the tests of a running agent expect an
  // orderly stop with exit status 0.
  EXPECT_EQ(agent.TermSignal(), SIGTERM);
}

}  // namespace
}  // namespace agent
