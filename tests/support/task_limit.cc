/*
 * Runs a test body in a forked child under a task limit, with two interchangeable ways to limit: a
 * fresh pids cgroup, or RLIMIT_NPROC under an unprivileged user. The parent makes the cgroup
 * before the fork, the child enters it and runs the body, and the parent reaps the child, removes
 * the group and turns the wait status into the result. Exit statuses 90 and 91 mean that the limit
 * could not be entered, so a body must not return them.
 */
#include "tests/support/task_limit.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/support/support.h"

namespace testsupport {
namespace {

// Opens without O_CREAT, since control files exist already, and sends the value in a single write;
// a short write counts as failure.
bool writeTo(const std::string& path, const std::string& value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ::close(fd);
  return ok;
}

// Compares whole words separated by white space; an unreadable file contains none.
bool contains(const std::string& path, const std::string& word) {
  std::ifstream f(path);
  std::string w;
  while (f >> w) {
    if (w == word) return true;
  }
  return false;
}

// A new pids cgroup, or "" when none can be made here.
std::string makeCgroup() {
  static std::atomic<int> n{0};
  const std::string name = "agent-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  std::string parent;
  // In version 2 a new group only gets pids.max when the parent's subtree_control lists the
  // controller, so it is switched on first if needed.
  if (contains("/sys/fs/cgroup/cgroup.controllers", "pids") &&
      (contains("/sys/fs/cgroup/cgroup.subtree_control", "pids") ||
       writeTo("/sys/fs/cgroup/cgroup.subtree_control", "+pids"))) {
    parent = "/sys/fs/cgroup";
  } else if (::access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0) {
    parent = "/sys/fs/cgroup/pids";
  } else {
    return "";
  }
  std::string dir = parent + "/" + name;
  if (::mkdir(dir.c_str(), 0755) != 0) return "";
  // mkdir alone does not prove that the limit can be set, so the group is given up when pids.max
  // is not writable.
  if (::access((dir + "/pids.max").c_str(), W_OK) != 0) {
    ::rmdir(dir.c_str());
    return "";
  }
  return dir;
}

class CgroupLimit : public TaskLimit {
 public:
  explicit CgroupLimit(std::string dir) : dir_(std::move(dir)) {}
  // Moves the calling process, and tasks it creates later inherit the group. This belongs in the
  // forked child, or the test process itself would be limited.
  bool Enter() { return writeTo(dir_ + "/cgroup.procs", std::to_string(::getpid())); }
  // A maximum below the current count leaves running tasks alone and refuses only new ones.
  bool Block() override { return writeTo(dir_ + "/pids.max", "0"); }
  bool Lift() override { return writeTo(dir_ + "/pids.max", "max"); }

 private:
  std::string dir_;
};

// The soft limit may be lowered and raised again up to the hard one without privileges.
class NprocLimit : public TaskLimit {
 public:
  bool Enter() {
    rlimit open{RLIM_INFINITY, RLIM_INFINITY};
    // When raising both limits is not permitted, getrlimit fills in the present ones, so hard_ is
    // the real ceiling either way.
    if (::setrlimit(RLIMIT_NPROC, &open) != 0 && ::getrlimit(RLIMIT_NPROC, &open) != 0) {
      return false;
    }
    hard_ = open.rlim_max;
    if (::geteuid() != 0) return true;
    // Groups and gid go first: after setuid the process may no longer change them.
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
  }
  bool Block() override { return set(0); }
  bool Lift() override { return set(hard_); }

 private:
  bool set(rlim_t soft) {
    // The hard limit is passed unchanged, because an unprivileged process could not raise it
    // again.
    rlimit r{soft, hard_};
    return ::setrlimit(RLIMIT_NPROC, &r) == 0;
  }
  rlim_t hard_ = RLIM_INFINITY;
};

}  // namespace

int RunWithTaskLimit(const std::function<int(TaskLimit&)>& body, std::string* skip) {
  const std::string cgroup = makeCgroup();
  // Output still buffered at the fork would be printed by both processes.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    *skip = std::string("fork: ") + std::strerror(errno);
    if (!cgroup.empty()) ::rmdir(cgroup.c_str());
    return -1;
  }
  if (pid == 0) {
    int code;
    if (!cgroup.empty()) {
      CgroupLimit limit(cgroup);
      code = limit.Enter() ? body(limit) : 90;
    } else {
      NprocLimit limit;
      code = limit.Enter() ? body(limit) : 91;
    }
    // _exit skips the parent's inherited exit handlers but also the stdio flush, so that is done
    // by hand.
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The child's own children may still be leaving the group.
  if (!cgroup.empty()) WaitFor([&] { return ::rmdir(cgroup.c_str()) == 0 || errno == ENOENT; });
  // A child killed by SIGKILL (9) gives 137.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code == 90 || code == 91) {
    *skip = code == 90 ? "cannot enter the pids cgroup " + cgroup
                       : std::string("cannot set RLIMIT_NPROC or switch to user 65534");
    return -1;
  }
  return code;
}

}  // namespace testsupport
