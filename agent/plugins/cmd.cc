#include "agent/plugins/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "brantle/log/log.h"
#include "common/random/random.h"
#include "common/thread/thread.h"

extern char** environ;

namespace agent::plugins {
namespace internal {

struct RunState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;     // guarded by mu; set once the child is reaped and its pipes ended
  absl::Status result;   // guarded by mu
  std::string out;       // guarded by mu
  std::string err;       // guarded by mu
  bool reaped = false;   // guarded by mu; the pid may be reused from then on
};

}  // namespace internal
namespace {

using internal::RunState;

std::string errnoText(int err) { return std::strerror(err); }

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

// Reads the child's pipes to their end, then reaps it. The child is first waited for without
// being reaped, and reaped only under the state's lock: a caller that kills the group at the
// time limit holds that lock, so the id it signals cannot have been handed to a new process.
void waitChild(std::shared_ptr<RunState> st, pid_t pid, int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  char buf[16384];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        std::lock_guard<std::mutex> lock(st->mu);
        std::string& sink = i == 0 ? st->out : st->err;
        size_t room = Command::kMaxOutput - std::min(sink.size(), Command::kMaxOutput);
        sink.append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }

  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  absl::Status result;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    result = r == pid ? waitResult(status) : absl::UnknownError("wait: " + errnoText(errno));
    st->reaped = true;
    st->result = std::move(result);
    st->done = true;
  }
  st->cv.notify_all();
}

}  // namespace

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
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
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
  state_ = std::make_shared<RunState>();
  common::thread::Go("cmd-wait", [st = state_, pid, out = outPipe[0], err = errPipe[0]] {
    waitChild(st, pid, out, err);
  });
  return absl::OkStatus();
}

std::pair<absl::Status, bool> CmdRunWithTimeout(Command& cmd, std::chrono::milliseconds timeout,
                                                int64_t jobId) {
  if (!cmd.started_) return {absl::FailedPreconditionError("exec: not started"), false};
  if (!cmd.startErr_.ok()) return {cmd.startErr_, false};
  auto st = cmd.state_;
  // The limit races a real child process, so it is measured on the real monotonic clock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(st->mu);
  if (st->cv.wait_until(lock, deadline, [&] { return st->done; })) {
    cmd.stdout_ = std::move(st->out);
    cmd.stderr_ = std::move(st->err);
    return {st->result, false};
  }
  cmd.stdout_ = st->out;
  cmd.stderr_ = st->err;
  brantle::log::WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%lld",
                      cmd.program_.c_str(), static_cast<long long>(jobId));
  // Still under the lock: the waiter has not reaped the child, so its group id is still ours.
  absl::Status killErr;
  if (cmd.pid_ <= 1 || st->reaped) {
    killErr = absl::FailedPreconditionError("os: process already finished");
  } else if (::kill(-cmd.pid_, SIGKILL) != 0) {
    killErr = absl::UnknownError(errnoText(errno));
  }
  lock.unlock();
  if (!killErr.ok()) {
    brantle::log::ERRORF("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%lld",
                         cmd.program_.c_str(), std::string(killErr.message()).c_str(),
                         static_cast<long long>(jobId));
  }
  return {killErr, true};
}

ShellResult RunShell(const std::string& line, std::chrono::milliseconds timeout) {
  Command cmd = Command::Shell(line);
  cmd.Start().IgnoreError();  // a failed start is reported by the wait
  auto [err, isTimeout] = CmdRunWithTimeout(cmd, timeout, common::random::DefaultRandom().Int(1000));
  return {std::move(err), isTimeout, std::move(cmd.Stdout())};
}

}  // namespace agent::plugins
