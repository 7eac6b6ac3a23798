#include "agent/plugins/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "brantle/log/log.h"
#include "common/random/random.h"

extern char** environ;

namespace agent::plugins {
namespace internal {

// The started child and this side's descriptors; owned by the Command until its wait ends.
struct Child {
  pid_t pid = 0;
  int out = -1;  // read ends of the pipes, -1 once closed
  int err = -1;
  int pidfd = -1;  // -1 without pidfd_open: the wait then polls waitid
  bool reaped = false;

  ~Child();
  void closePipes();
};

}  // namespace internal
namespace {

using internal::Child;
using Clock = std::chrono::steady_clock;

// Without a pidfd the wait wakes this often to ask whether the child has exited.
constexpr std::chrono::milliseconds kPollTick{10};

std::string errnoText(int err) { return std::strerror(err); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

absl::Status waitResult(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return absl::OkStatus();
    return absl::UnknownError("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return absl::UnknownError(std::string("signal: ") + (name ? name : "unknown"));
  }
  return absl::UnknownError("wait status " + std::to_string(status));
}

// Children killed at their limit that had not died within the grace: a later call reaps them,
// so that a process stuck in uninterruptible sleep costs neither a thread nor a lasting zombie.
std::mutex lateMu;
std::vector<pid_t> late;  // guarded by lateMu
std::atomic<bool> anyLate{false};

void reapLate() {
  if (!anyLate.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(lateMu);
  std::erase_if(late, [](pid_t p) {
    int st;
    return ::waitpid(p, &st, WNOHANG) != 0;  // reaped, or no longer our child
  });
  anyLate.store(!late.empty(), std::memory_order_relaxed);
}

void reapLater(pid_t pid) {
  std::lock_guard<std::mutex> lock(lateMu);
  late.push_back(pid);
  anyLate.store(true, std::memory_order_relaxed);
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default
#else
  (void)pid;
  return -1;
#endif
}

// Whether the child has exited; it stays a zombie (not reaped), so that its id, which is also
// its group's id, cannot be handed to another process before the group is killed.
bool hasExited(const Child& c) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // not waitable any more: nothing to wait for
  }
  return info.si_pid == c.pid;
}

// Reaps the exited child; its wait status.
absl::Status reap(Child& c) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(c.pid, &status, 0)) < 0 && errno == EINTR) {
  }
  c.reaped = true;
  return r == c.pid ? waitResult(status) : absl::UnknownError("wait: " + errnoText(errno));
}

struct Capture {
  std::string* out;
  std::string* err;
  uint64_t outTotal = 0;
  uint64_t errTotal = 0;
};

// Reads what poll found ready on one pipe; closes it at its end.
void drain(int& fd, std::string& sink, uint64_t& total) {
  char buf[32768];
  ssize_t got = ::read(fd, buf, sizeof buf);
  if (got > 0) {
    total += static_cast<uint64_t>(got);
    size_t room = Command::kMaxOutput - std::min(sink.size(), Command::kMaxOutput);
    sink.append(buf, std::min(room, static_cast<size_t>(got)));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    closeFd(fd);
  }
}

// Reads the pipes until the child exits (watchChild) or both pipes end (!watchChild), or until
// the time `until`; whether the first came.
bool pump(Child& c, Capture& cap, Clock::time_point until, bool watchChild) {
  for (;;) {
    if (!watchChild && c.out < 0 && c.err < 0) return true;
    pollfd fds[3] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}, {-1, POLLIN, 0}};
    const bool byPidfd = watchChild && c.pidfd >= 0;
    if (byPidfd) fds[2].fd = c.pidfd;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    if (watchChild && !byPidfd) left = std::min(left, kPollTick);
    int n = ::poll(
        fds, 3, static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max())));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) {
      if (fds[0].revents != 0) drain(c.out, *cap.out, cap.outTotal);
      if (fds[1].revents != 0) drain(c.err, *cap.err, cap.errTotal);
      if (byPidfd && fds[2].revents != 0) return true;
    }
    if (watchChild && !byPidfd && hasExited(c)) return true;
    if (Clock::now() >= until) return false;
  }
}

}  // namespace

namespace internal {

void Child::closePipes() {
  closeFd(out);
  closeFd(err);
}

// A child left without a wait (the Command dropped after Start): killed with its group, reaped
// now if it already died, else by a later call.
Child::~Child() {
  closePipes();
  if (!reaped && pid > 1) {
    ::kill(-pid, SIGKILL);
    int st;
    if (::waitpid(pid, &st, WNOHANG) == 0) reapLater(pid);
  }
  closeFd(pidfd);
}

}  // namespace internal

absl::StatusOr<std::string> LookPath(const std::string& name) {
  auto runnable = [](const std::string& p) {
    struct stat sb {};
    return ::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (runnable(name)) return name;
    return absl::NotFoundError("exec: \"" + name + "\": not an executable file");
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (runnable(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return absl::NotFoundError("exec: \"" + name + "\": executable file not found in $PATH");
}

Command::Command(std::string program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {}

Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;
Command::~Command() = default;

Command Command::Shell(const std::string& line) {
  auto sh = LookPath("sh");
  Command c(sh.ok() ? *sh : std::string("sh"), {"sh", "-c", line});
  if (!sh.ok()) c.startErr_ = sh.status();
  return c;
}

absl::Status Command::Start() {
  if (started_) return absl::FailedPreconditionError("exec: already started");
  started_ = true;
  if (!startErr_.ok()) return startErr_;

  auto fail = [&](const std::string& op, int err) {
    startErr_ = absl::UnavailableError(op + " " + program_ + ": " + errnoText(err));
    return startErr_;
  };
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail("pipe", errno);
  int errPipe[2] = {-1, -1};
  if (captureStderr_ && ::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return fail("pipe", e);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  if (captureStderr_) {
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t deflt;
  sigemptyset(&deflt);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&deflt, sig);
  posix_spawnattr_setsigdefault(&attr, &deflt);

  std::vector<char*> argv;
  argv.reserve(args_.size() + 1);
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program_.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    return fail("fork/exec", rc);
  }
  pid_ = pid;
  child_ = std::make_unique<Child>();
  child_->pid = pid;
  child_->out = outPipe[0];
  child_->err = errPipe[0];
  child_->pidfd = pidfdOpen(pid);  // ENOSYS before Linux 5.3: the wait polls instead
  return absl::OkStatus();
}

std::pair<absl::Status, bool> CmdRunWithTimeout(Command& cmd, std::chrono::milliseconds timeout,
                                                int64_t jobId) {
  if (!cmd.started_) return {absl::FailedPreconditionError("exec: not started"), false};
  if (!cmd.startErr_.ok()) return {cmd.startErr_, false};
  if (!cmd.child_) return {absl::FailedPreconditionError("exec: Wait was already called"), false};
  reapLate();
  // The limit races a real child process, so it is measured on the real monotonic clock.
  const auto deadline = Clock::now() + timeout;
  std::unique_ptr<Child> child = std::move(cmd.child_);
  Child& c = *child;
  cmd.stdout_.clear();
  cmd.stderr_.clear();
  Capture cap{&cmd.stdout_, &cmd.stderr_};
  auto warnCut = [&] {
    if (cap.outTotal <= Command::kMaxOutput && cap.errTotal <= Command::kMaxOutput) return;
    brantle::log::WARNF(
        "[plugins][CmdRunWithTimeout] output of process:%s cut to %zu bytes: %llu bytes on "
        "stdout, %llu on stderr,jobid:%lld",
        cmd.program_.c_str(), Command::kMaxOutput, static_cast<unsigned long long>(cap.outTotal),
        static_cast<unsigned long long>(cap.errTotal), static_cast<long long>(jobId));
  };

  if (pump(c, cap, deadline, /*watchChild=*/true)) {
    // Still unreaped, so the group id is ours: background jobs left running go with the
    // child, and what they wrote stays in the pipes.
    ::kill(-c.pid, SIGKILL);
    absl::Status result = reap(c);
    pump(c, cap, Clock::now() + Command::kGrace, /*watchChild=*/false);
    c.closePipes();
    warnCut();
    return {std::move(result), false};
  }

  brantle::log::WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%lld",
                      cmd.program_.c_str(), static_cast<long long>(jobId));
  absl::Status killErr;
  if (::kill(-c.pid, SIGKILL) != 0) killErr = absl::UnknownError(errnoText(errno));
  if (!killErr.ok()) {
    brantle::log::ERRORF("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%lld",
                         cmd.program_.c_str(), std::string(killErr.message()).c_str(),
                         static_cast<long long>(jobId));
  }
  // Output after the limit is not wanted: the pipes close now, whoever still holds them.
  c.closePipes();
  warnCut();
  if (pump(c, cap, Clock::now() + Command::kGrace, /*watchChild=*/true)) (void)reap(c);
  return {killErr, true};
}

ShellResult RunShell(const std::string& line, std::chrono::milliseconds timeout) {
  Command cmd = Command::Shell(line);
  cmd.Start().IgnoreError();  // a failed start is reported by the wait
  auto [err, isTimeout] =
      CmdRunWithTimeout(cmd, timeout, common::random::DefaultRandom().Int(1000));
  return {std::move(err), isTimeout, std::move(cmd.Stdout())};
}

}  // namespace agent::plugins
