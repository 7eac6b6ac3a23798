#include "agent/toolkits/sys/process.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "agent/toolkits/sys/parse.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::toolkits::sys {
namespace {

namespace blog = brantle::log;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entry names of a directory; an entry with an empty name is reported as such.
absl::StatusOr<std::vector<std::string>> listDir(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
  if (!d) return absl::NotFoundError("open " + path + ": " + std::strerror(errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  if (errno != 0) return absl::UnknownError("readdirent " + path + ": " + std::strerror(errno));
  return names;
}

bool digitFirst(const std::string& s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

}  // namespace

absl::StatusOr<int32_t> Atoi(std::string_view w) {
  auto err = [&](const char* why) {
    return absl::InvalidArgumentError("strconv.Atoi: parsing \"" + std::string(w) + "\": " + why);
  };
  std::string_view digits = w;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto v = ParseUint(digits);
  if (!v.ok()) {
    return v.status().code() == absl::StatusCode::kOutOfRange ? err("value out of range")
                                                              : err("invalid syntax");
  }
  if (*v > (neg ? 2147483648ull : 2147483647ull)) return err("value out of range");
  return static_cast<int32_t>(neg ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v));
}

absl::StatusOr<Process> ProcessPercentThread() {
  auto pidMax = common::file::ToTrimString(common::file::HostPath("/proc/sys/kernel/pid_max"));
  if (!pidMax.ok()) return pidMax.status();

  const std::string proc = common::file::HostPath("/proc/");
  auto entries = listDir(proc);
  if (!entries.ok()) {
    blog::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return entries.status();
  }
  std::unordered_set<std::string> threads;
  for (const std::string& name : *entries) {
    if (name.empty()) {
      blog::ERROR("[sys][ProcessPercentThread] Read Process List error in /proc/");
      return absl::InternalError("read process list error in /proc/");
    }
    if (!digitFirst(name)) continue;
    const std::string taskDir = proc + name + "/task";
    auto tasks = listDir(taskDir);
    if (!tasks.ok()) {
      blog::ERRORF("[sys][ProcessPercentThread] read file %s error", taskDir.c_str());
      return tasks.status();
    }
    for (const std::string& t : *tasks) {
      if (t.empty()) {
        blog::ERRORF("[sys][ProcessPercentThread] fileList error in %s", taskDir.c_str());
        return absl::InternalError("fileList error in " + taskDir);
      }
      if (digitFirst(t)) threads.insert(t);
    }
  }
  Process p;
  p.Count = static_cast<double>(threads.size());
  auto max = ParseFloat(*pidMax);
  const double limit = max.ok() ? *max : 0;
  // An unreadable limit gives 0 rather than an infinite share.
  p.UsedPercent = limit > 0 ? p.Count * 100 / limit : 0;
  return p;
}

absl::StatusOr<uint64_t> ParsePidStatCpuTicks(std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return absl::InvalidArgumentError("stat: no command name");
  // After the name: state(3) ppid(4) ... utime(14) stime(15); words[0] is field 3.
  auto w = common::file::Fields(text.substr(close + 1));
  if (w.size() < 13) return absl::InvalidArgumentError("stat: fewer than 15 fields");
  auto utime = ParseUint(w[11]);
  if (!utime.ok()) return utime.status();
  auto stime = ParseUint(w[12]);
  if (!stime.ok()) return stime.status();
  return *utime + *stime;
}

absl::StatusOr<double> PidCpuSeconds(pid_t pid) {
  auto text = common::file::ToString(common::file::HostPath("/proc/" + std::to_string(pid) + "/stat"));
  if (!text.ok()) return text.status();
  auto ticks = ParsePidStatCpuTicks(*text);
  if (!ticks.ok()) return ticks.status();
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(*ticks) / static_cast<double>(hz > 0 ? hz : 100);
}

absl::StatusOr<uint64_t> ParseStatusRss(std::string_view text) {
  absl::StatusOr<uint64_t> rss = absl::NotFoundError("status: no VmRSS line");
  (void)ForEachLine(text, [&](std::string_view line) {
    auto w = common::file::Fields(line);
    if (w.size() < 2 || w[0] != "VmRSS:") return true;
    auto kb = ParseUint(w[1]);
    rss = kb.ok() ? absl::StatusOr<uint64_t>(*kb * 1024) : kb.status();
    return false;
  });
  return rss;
}

absl::StatusOr<uint64_t> PidRss(pid_t pid) {
  auto text =
      common::file::ToString(common::file::HostPath("/proc/" + std::to_string(pid) + "/status"));
  if (!text.ok()) return text.status();
  return ParseStatusRss(*text);
}

}  // namespace agent::toolkits::sys
