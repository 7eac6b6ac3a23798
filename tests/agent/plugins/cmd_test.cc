#include "agent/plugins/cmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file/file.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace agent::plugins {
namespace {

using namespace std::chrono_literals;

std::pair<absl::Status, bool> run(Command& cmd, std::chrono::milliseconds limit) {
  EXPECT_TRUE(cmd.Start().ok());
  return CmdRunWithTimeout(cmd, limit, 7);
}

// A process may leave between the listing and the read: its files read as empty.
std::string readProc(const std::string& path) { return common::file::ToString(path).value_or(""); }

struct ProcStat {
  int pid = 0;
  char state = 0;
  long ppid = 0;
  long pgrp = 0;
  std::string cmdline;  // arguments joined by NUL
};

std::vector<ProcStat> processes() {
  std::vector<ProcStat> all;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return all;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::string stat = readProc(base + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    ProcStat p;
    p.pid = std::atoi(e->d_name);
    std::istringstream rest(stat.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgrp;
    p.cmdline = readProc(base + "/cmdline");
    all.push_back(std::move(p));
  }
  ::closedir(d);
  return all;
}

// Ids of the processes (zombies included) whose process group is pgid.
std::vector<int> groupMembers(pid_t pgid) {
  std::vector<int> pids;
  for (const auto& p : processes()) {
    if (p.pgrp == pgid) pids.push_back(p.pid);
  }
  return pids;
}

// Live processes whose arguments carry marker; killed when kill is set.
size_t marked(const std::string& marker, bool kill) {
  size_t n = 0;
  for (const auto& p : processes()) {
    if (p.state == 'Z' || p.cmdline.find(marker) == std::string::npos) continue;
    ++n;
    if (kill) ::kill(p.pid, SIGKILL);
  }
  return n;
}

bool gone(pid_t pid) {
  std::string stat = readProc("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat[close + 2] == 'Z';
}

int countEntries(const char* dir) {
  int n = 0;
  DIR* d = ::opendir(dir);
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

int openFds() { return countEntries("/proc/self/fd") - 1; }  // the listing's own descriptor

// What a run could leave in this process.
struct Census {
  int threads = 0;
  int zombies = 0;
  int fds = 0;
  bool operator==(const Census&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Census& c) {
  return o << c.threads << " threads, " << c.zombies << " zombies, " << c.fds << " descriptors";
}

Census census() {
  Census c;
  c.threads = countEntries("/proc/self/task");
  c.fds = openFds();
  for (const auto& p : processes()) c.zombies += p.ppid == ::getpid() && p.state == 'Z';
  return c;
}

// GNU sleep takes a fraction: the test's pid in it marks the sleepers that a test script puts
// out of its process group, so that the test can find and end them.
std::string sleeperMarker() { return "100000." + std::to_string(::getpid()); }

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
  EXPECT_TRUE(err.ok()) << err;        // the kill succeeded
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

// A plugin that ignores SIGTERM, puts a sleeper out of its group holding both pipes and
// overruns its limit, run 20 times from four threads: every run times out, and no thread,
// zombie or descriptor is left (the escaped sleepers are beyond any group kill).
TEST(CmdRunWithTimeout, AHostilePluginLeavesNoThreadZombieOrDescriptor) {
  testsupport::LogCapture log;  // its writer thread exists before the first count
  testsupport::TempDir dir;
  const std::string marker = sleeperMarker();
  const std::string script = dir.Join("hostile.sh");
  testsupport::WriteFile(
      script, "#!/bin/sh\ntrap '' TERM; setsid sleep " + marker + " & sleep " + marker + "\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  const Census before = census();
  std::atomic<int> timeouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        Command cmd(script, {script});
        cmd.CaptureStderr();
        if (cmd.Start().ok() && CmdRunWithTimeout(cmd, 1s, i).second) ++timeouts;
      }
    });
  }
  for (auto& th : threads) th.join();
  const Census after = census();
  const size_t escaped = marked(marker, /*kill=*/true);

  EXPECT_EQ(timeouts.load(), 20);
  EXPECT_EQ(after, before);
  EXPECT_EQ(escaped, 20u) << "each run left one sleeper outside its group";
  EXPECT_EQ(log.Count("[WARN][plugins][CmdRunWithTimeout] timeout, process:" + script), 20);
}

// The shell's exit ends the run: the rest of its group is killed, and a process that left the
// group still holding the output no longer makes the run wait for the limit.
TEST(CmdRunWithTimeout, AShellThatExitsInTimeCompletesWhateverHoldsItsOutput) {
  const std::string marker = sleeperMarker();
  Command inGroup = Command::Shell("echo start; sleep 100 & echo $!");
  auto [err, isTimeout] = run(inGroup, 60s);
  EXPECT_TRUE(err.ok()) << err;
  EXPECT_FALSE(isTimeout);
  ASSERT_EQ(inGroup.Stdout().rfind("start\n", 0), 0u) << inGroup.Stdout();
  const pid_t background = std::atoi(inGroup.Stdout().c_str() + 6);
  ASSERT_GT(background, 1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return gone(background); }))
      << "a background job of the group is killed with it";

  // The shell waits (through a fifo) until the sleeper has left the group, then exits.
  testsupport::TempDir dir;
  const std::string fifo = dir.Join("left");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Census before = census();
  Command escaped = Command::Shell("echo start; setsid sh -c 'echo >" + fifo + "; exec sleep " +
                                   marker + "' & read x <" + fifo + "; echo end; exit 4");
  auto [errEscaped, isTimeoutEscaped] = run(escaped, 60s);
  const Census after = census();
  const size_t left = marked(marker, /*kill=*/true);
  EXPECT_EQ(errEscaped.message(), "exit status 4");
  EXPECT_FALSE(isTimeoutEscaped);
  EXPECT_EQ(escaped.Stdout(), "start\nend\n");
  EXPECT_EQ(after, before);
  EXPECT_EQ(left, 1u) << "the sleeper outside the group is left running";
}

TEST(CmdRunWithTimeout, OutputBeyondTheCapIsDroppedWithOneWarning) {
  testsupport::LogCapture log;
  Command cmd = Command::Shell("head -c 17825792 /dev/zero; echo tail >&2");
  cmd.CaptureStderr();
  auto [err, isTimeout] = run(cmd, 120s);
  EXPECT_TRUE(err.ok()) << err;
  EXPECT_FALSE(isTimeout);
  EXPECT_EQ(cmd.Stdout().size(), Command::kMaxOutput);
  EXPECT_EQ(cmd.Stderr(), "tail\n");
  EXPECT_EQ(log.Count("[WARN][plugins][CmdRunWithTimeout] output of process:" + cmd.Path() +
                      " cut to 16777216 bytes: 17825792 bytes on stdout, 5 on stderr,jobid:7"),
            1)
      << log.Text();
}

// Runs fn on a thread of its own on which pidfd_open fails with ENOSYS, as on kernels before
// 5.3: a seccomp filter binds only the thread that sets it (and the children it spawns).
void withoutPidfd(const std::function<void()>& fn) {
  std::thread t([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog), 0) << std::strerror(errno);
    ASSERT_LT(::syscall(SYS_pidfd_open, ::getpid(), 0), 0);
    ASSERT_EQ(errno, ENOSYS);
    fn();
  });
  t.join();
}

// Without a pidfd the wait polls for the child's exit: the same results, and nothing left.
TEST(CmdRunWithTimeout, WithoutPidfdTheWaitPollsWithTheSameResults) {
  testsupport::LogCapture log;  // its writer thread exists before the first count
  testsupport::TempDir dir;
  const std::string marker = sleeperMarker();
  const std::string script = dir.Join("hostile.sh");
  testsupport::WriteFile(
      script, "#!/bin/sh\ntrap '' TERM; setsid sleep " + marker + " & sleep " + marker + "\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  const Census before = census();
  withoutPidfd([&] {
    Command ok = Command::Shell("sleep 0.05; echo hello; exit 3");
    auto [err, isTimeout] = run(ok, 20s);
    EXPECT_EQ(err.message(), "exit status 3");
    EXPECT_FALSE(isTimeout);
    EXPECT_EQ(ok.Stdout(), "hello\n");

    Command group = Command::Shell("sleep 100 & echo $!");
    EXPECT_TRUE(run(group, 20s).first.ok());
    const pid_t background = std::atoi(group.Stdout().c_str());
    EXPECT_TRUE(testsupport::WaitFor([&] { return gone(background); }));

    Command hostile(script, {script});
    hostile.CaptureStderr();
    auto [killErr, killed] = run(hostile, 1s);
    EXPECT_TRUE(killErr.ok()) << killErr;
    EXPECT_TRUE(killed);
  });
  const Census after = census();
  EXPECT_EQ(marked(marker, /*kill=*/true), 1u);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace agent::plugins
