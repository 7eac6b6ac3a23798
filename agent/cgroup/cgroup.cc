#include "agent/cgroup/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "brantle/log/log.h"
#include "brantle/log/stdlog.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::cgroup {
namespace {

namespace blog = brantle::log;

struct State {
  std::mutex mu;
  std::string release;    // guarded by mu
  std::string dir;        // guarded by mu
  std::string shareFile;  // guarded by mu
};

State& state() {
  static auto* s = new State();  // read by the sampler thread, which outlives main
  return *s;
}

absl::Status writeFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return absl::InternalError("open " + path + ": " + std::strerror(errno));
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    return absl::InternalError("write " + path + ": " + std::strerror(n < 0 ? err : EIO));
  }
  return absl::OkStatus();
}

// Why the group cannot be written when its directory is missing. Whoever installs the agent
// makes the directory; where that failed because the controller's tree is read-only (a
// container) or closed to this process, "No such file or directory" would name the wrong cause.
std::string missingGroupCause(const std::string& dir) {
  size_t slash = dir.rfind('/');
  const std::string parent = slash == std::string::npos || slash == 0 ? "/" : dir.substr(0, slash);
  if (::access(parent.c_str(), W_OK) == 0) {
    return dir + " does not exist (it is made before the agent starts, by the service unit)";
  }
  const int err = errno;
  if (err == EROFS) {
    return dir + " does not exist and cannot be made: " + parent +
           " is read-only (the CPU share stays unlimited)";
  }
  if (err == EACCES || err == EPERM) {
    return dir + " does not exist and making it in " + parent +
           " is not permitted (the CPU share stays unlimited)";
  }
  return dir + " does not exist: " + parent + ": " + std::strerror(err);
}

// The step's plain lines on standard output. In the journal a line without a priority is filed
// as info, where these bare paths read as news; they are progress detail, filed as debug.
void printPlain(const std::string& line) {
  std::printf("%s%s\n", blog::JournalPrefix(STDOUT_FILENO, 7).c_str(), line.c_str());
  std::fflush(stdout);
}

std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t sp = s.find(' ');
    out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    s.remove_prefix(sp + 1);
  }
}

}  // namespace

std::string ReleaseVersion() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().release;
}

absl::StatusOr<std::string> RealUname() {
  struct utsname u;
  if (::uname(&u) != 0) return absl::InternalError(std::string("uname: ") + std::strerror(errno));
  return std::string(u.release, strnlen(u.release, sizeof u.release));
}

void SetCGroupSwitch(const UnameFn& uname) {
  auto r = uname();
  if (!r.ok()) {
    blog::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %s\n",
                 std::string(r.status().message()).c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(state().mu);
  state().release = *r;
}

std::string CGroupDirArmCpu() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().dir;
}

std::string CGroupDirArmCpuShare() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().shareFile;
}

absl::Status findCGroupsMountPoint() {
  auto text = common::file::ToString(common::file::HostPath("/proc/self/mounts"));
  if (!text.ok()) {
    blog::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:",
                text.status().message());
    return text.status();
  }
  common::file::BufReader r(*text);
  std::string line;
  for (;;) {
    absl::Status s = common::file::ReadLine(r, &line);
    if (common::file::IsEof(s)) break;
    if (!s.ok()) {
      blog::ERROR("[cgroup][findCGroupsMountPoint] readline /proc/self/mounts failed:",
                  s.message());
      return s;
    }
    auto f = splitSpaces(line);
    if (f.size() < 3 || f[2] != "cgroup") continue;
    std::string_view mount = f[1];
    size_t slash = mount.rfind('/');
    std::string base(slash == std::string_view::npos ? std::string_view() : mount.substr(0, slash));
    // Under the host root: a test (or a containerised agent) never writes into the
    // controller of the machine it runs on unless that is the root it was given.
    std::string dir = common::file::HostPath(base + "/cpu/orvex3_agent");
    std::lock_guard<std::mutex> lock(state().mu);
    state().dir = dir;
    state().shareFile = dir + "/cpu.shares";
    return absl::OkStatus();
  }
  return absl::NotFoundError("cgroup arm is not mount");
}

void StartCGroup(common::time::Clock* clock) {
  (clock ? *clock : common::time::SystemClock()).Sleep(std::chrono::seconds(2));
  absl::Status s = findCGroupsMountPoint();
  if (!s.ok()) {
    blog::ERROR("[cgroup][StartCGroup] start cgroup failed,", s.message());
    return;
  }
  const std::string share = CGroupDirArmCpuShare();
  printPlain(share);
  const std::string dir = CGroupDirArmCpu();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    s = absl::FailedPreconditionError(missingGroupCause(dir));
  } else {
    s = writeFile(share, kCpuShares, 0755);
  }
  if (!s.ok()) {
    blog::ERROR("[cgroup][StartCGroup] failed to set cgroups cpu.shares,", s.message());
    // The agent runs on without the limit, so for whoever reads the journal rather than the log
    // file this is a warning, said once, with its cause.
    STDERR_LOG("[WARN][cgroup][StartCGroup] failed to set cgroups cpu.shares,", s.message());
    return;
  }
  AddTaskArm(std::to_string(::getpid()));
}

void AddTaskArm(const std::string& pid) {
  printPlain("add " + pid);
  const std::string dir = CGroupDirArmCpu();
  // A pid written to "tasks" moves that one thread, and by now the samplers, the HTTP workers
  // and the other loops run on threads of their own; "cgroup.procs" moves the whole thread
  // group. A real group always has the file, so it is never created here.
  int err = 0;
  int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
  } else {
    ssize_t n = ::write(fd, pid.data(), pid.size());
    err = n < 0 ? errno : EIO;
    ::close(fd);
    if (n == static_cast<ssize_t>(pid.size())) return;
  }
  if (err != ENOENT) {
    blog::WARN("[cgroup][AddTask] cgroup.procs refused the pid, only its thread joins via tasks:",
               std::strerror(err));
  }
  absl::Status s = writeFile(dir + "/tasks", pid, 0644);
  if (!s.ok()) blog::ERROR("[cgroup][AddTask] failed to add cpu tasks,", s.message());
}

}  // namespace agent::cgroup
