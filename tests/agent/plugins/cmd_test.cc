#include "agent/plugins/cmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/support.h"

namespace agent::plugins {
namespace {

using namespace std::chrono_literals;

std::pair<absl::Status, bool> run(Command& cmd, std::chrono::milliseconds limit) {
  EXPECT_TRUE(cmd.Start().ok());
  return CmdRunWithTimeout(cmd, limit, 7);
}

// Ids of the processes (zombies included) whose process group is pgid.
std::vector<int> groupMembers(pid_t pgid) {
  std::vector<int> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process may leave between the listing and the read (ESRCH): read without streams,
    // which would throw for that.
    int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    std::string stat(buf, static_cast<size_t>(n));
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid) pids.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  return pids;
}

int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the listing's own descriptor
}

TEST(CmdRunWithTimeout, EndsInTimeWithItsOutputAndExitStatus) {
  Command ok = Command::Shell("sleep 0.01; echo hello");
  auto [err, isTimeout] = run(ok, 5s);
  EXPECT_TRUE(err.ok()) << err;
  EXPECT_FALSE(isTimeout);
  EXPECT_EQ(ok.Stdout(), "hello\n");
  EXPECT_GT(ok.Pid(), 1);

  Command three = Command::Shell("echo partial; exit 3");
  auto [err3, isTimeout3] = run(three, 5s);
  EXPECT_EQ(err3.message(), "exit status 3");
  EXPECT_FALSE(isTimeout3);
  EXPECT_EQ(three.Stdout(), "partial\n");

  Command missing = Command::Shell("no-such-program-in-any-path");
  auto [err127, isTimeout127] = run(missing, 5s);
  EXPECT_EQ(err127.message(), "exit status 127");
  EXPECT_FALSE(isTimeout127);

  Command killed = Command::Shell("kill -9 $$");
  EXPECT_EQ(run(killed, 5s).first.message(), "signal: Killed");

  // More than a pipe buffer: the output is drained while the child runs, not after.
  Command large = Command::Shell("head -c 300000 /dev/zero");
  auto [errLarge, isTimeoutLarge] = run(large, 20s);
  EXPECT_TRUE(errLarge.ok()) << errLarge;
  EXPECT_FALSE(isTimeoutLarge);
  EXPECT_EQ(large.Stdout().size(), 300000u);

  Command both = Command::Shell("echo out; echo err >&2");
  both.CaptureStderr();
  EXPECT_TRUE(run(both, 5s).first.ok());
  EXPECT_EQ(both.Stdout(), "out\n");
  EXPECT_EQ(both.Stderr(), "err\n");
}

TEST(CmdRunWithTimeout, AStartFailureIsReportedAtOnceNotAsTimeout) {
  Command cmd("/nonexistent/program", {"program"});
  EXPECT_FALSE(cmd.Start().ok());
  auto [err, isTimeout] = CmdRunWithTimeout(cmd, 3600s, 1);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(isTimeout);
  EXPECT_EQ(cmd.Pid(), 0);

  EXPECT_FALSE(LookPath("no-such-program-in-any-path").ok());
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(Command::Shell("true").Path(), *sh);
}

TEST(CmdRunWithTimeout, TheLimitKillsTheWholeGroupAndLeavesNoZombie) {
  Command cmd = Command::Shell("echo early; sleep 100 | cat");
  ASSERT_TRUE(cmd.Start().ok());
  const pid_t group = cmd.Pid();
  const auto start = std::chrono::steady_clock::now();
  auto [err, isTimeout] = CmdRunWithTimeout(cmd, 3s, 42);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(isTimeout);
  EXPECT_TRUE(err.ok()) << err;  // the kill succeeded
  EXPECT_EQ(cmd.Stdout(), "early\n");  // what had arrived by the limit
  // The shell, sleep and cat all leave, reaped: no entry of the group remains, not even a zombie.
  EXPECT_TRUE(testsupport::WaitFor([&] { return groupMembers(group).empty(); }));
}

TEST(CmdRunWithTimeout, TheChildStartsWithACleanSignalStateAndNoInheritedDescriptor) {
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  int leaked = ::socket(AF_INET, SOCK_STREAM, 0);  // without close-on-exec, as libraries do
  ASSERT_GE(leaked, 3);

  // The signal state is read by the spawned program itself: a shell reading its own status
  // from a child it forked races with its wait, which blocks every signal.
  auto grep = LookPath("grep");
  ASSERT_TRUE(grep.ok()) << grep.status();
  Command signals(*grep, {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  auto [sigErr, sigTimeout] = run(signals, 10s);
  // The shell's descriptors are stable while ls lists them.
  Command fdList = Command::Shell("ls /proc/$$/fd");
  auto [fdErr, fdTimeout] = run(fdList, 10s);

  ::close(leaked);
  ::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(sigErr.ok()) << sigErr;
  ASSERT_TRUE(fdErr.ok()) << fdErr;
  std::istringstream status(signals.Stdout());
  std::string line;
  int seen = 0;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      ++seen;
      EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16), 0u) << line;
    } else if (line.rfind("SigIgn:", 0) == 0) {
      ++seen;
      uint64_t ign = std::stoull(line.substr(7), nullptr, 16);
      for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) {
        EXPECT_EQ(ign & (1ull << (sig - 1)), 0u) << "signal " << sig << " ignored: " << line;
      }
    }
  }
  EXPECT_EQ(seen, 2) << signals.Stdout();
  std::istringstream listing(fdList.Stdout());
  std::set<std::string> fds;
  while (std::getline(listing, line)) fds.insert(line);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

TEST(CmdRunWithTimeout, ManyRunsFromSeveralThreadsLeaveTheDescriptorCountFlat) {
  const int before = openFds();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 50; ++i) {
        auto r = RunShell("echo " + std::to_string(t * 100 + i), std::chrono::seconds(20));
        if (!r.err.ok() || r.isTimeout || r.out != std::to_string(t * 100 + i) + "\n") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(openFds(), before);
}

}  // namespace
}  // namespace agent::plugins
