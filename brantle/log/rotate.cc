/*
 * Writes log lines to dated, numbered files and moves to another file when the size limit is
 * reached, the day changes or the expected file has vanished. New resumes today's most recently
 * modified file or the number after it. From then on Write runs check for a line and hands it to
 * writer_, the plain Logger on the open file. openLogf alone swaps writer_; swap and hand-over
 * both happen under mu_, so a line cannot reach a writer that is being closed. File names carry
 * the number between runs: LogName builds them and ParseIdx reads it back.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "brantle/log/log.h"
#include "common/file/file.h"
#include "re2/re2.h"

namespace brantle::log {
namespace {

// For 5 March 2024 key is 20240305, used in file names and as the cache key in nameFor, and mday
// is 5, used by the daily check.
struct LocalDay {
  int64_t key;  // year*10000 + month*100 + day
  int mday;
};

LocalDay localDay(std::chrono::system_clock::time_point t) {
  std::time_t sec = std::chrono::system_clock::to_time_t(t);
  std::tm tm;
  localtime_r(&sec, &tm);
  return {static_cast<int64_t>(tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday,
          tm.tm_mday};
}

std::string dateText(int64_t key) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld%02lld%02lld", static_cast<long long>(key / 10000),
                static_cast<long long>(key / 100 % 100), static_cast<long long>(key % 100));
  return buf;
}

}  // namespace

std::string TodayLogPrefix(const std::string& dir, const std::string& prefix,
                           std::chrono::system_clock::time_point t) {
  return dir + "/" + prefix + dateText(localDay(t).key);
}

std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    int64_t idx, std::chrono::system_clock::time_point t) {
  return TodayLogPrefix(dir, prefix, t) + std::to_string(idx) + suffix;
}

// Strips the directory, then takes what stands between the eight date digits and the suffix. With
// dir "logs", prefix "agent" and suffix ".log", "logs/agent2024030512.log" gives 12. An empty
// number or one outside 32 bits is an error.
absl::StatusOr<int64_t> ParseIdx(const std::string& filename, const std::string& dir,
                                 const std::string& prefix, const std::string& suffix) {
  std::string rest = filename;
  if (!dir.empty()) {
    if (filename.find(dir) == std::string::npos) {
      return absl::InvalidArgumentError("invalid log filename");
    }
    rest = filename.size() > dir.size() ? filename.substr(dir.size() + 1) : std::string();
  }
  // The prefix and suffix are not escaped: the point of ".log" matches any character.
  RE2 re(prefix + "[0-9]{8}(.*)" + suffix, RE2::Quiet);
  std::string group;
  // Parentheses in the prefix or suffix would add a capturing group and could shift which one
  // holds the number, so exactly one is required.
  if (!re.ok() || re.NumberOfCapturingGroups() != 1 || !RE2::PartialMatch(rest, re, &group)) {
    return absl::InvalidArgumentError("parse idx failed: invalid format");
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE must be
  // wiped first.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(group.c_str(), &end, 10);
  if (group.empty() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX ||
      group[0] == ' ' || group[0] == '\t') {
    return absl::InvalidArgumentError("parse idx failed: invalid syntax " + group);
  }
  return static_cast<int64_t>(v);
}

absl::StatusOr<std::unique_ptr<RotateLogger>> RotateLogger::New(std::string dir, std::string prefix,
                                                                std::string suffix, int64_t size,
                                                                ::common::time::Clock* clock) {
  if (dir.empty()) dir = ".";
  // "logs/" becomes "logs", so the paths built here with a single "/" match those from LogName; a
  // lone "/" stays.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::unique_ptr<RotateLogger> rl(new RotateLogger());
  rl->dir_ = dir;
  rl->prefix_ = prefix;
  rl->suffix_ = suffix;
  rl->size_ = size;
  rl->clock_ = clock ? clock : &::common::time::SystemClock();

  auto now = rl->clock_->Now();
  const std::string todayPrefix = TodayLogPrefix(dir, prefix, now);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string path = dir + "/" + e->d_name;
      if (path.compare(0, todayPrefix.size(), todayPrefix) == 0) names.push_back(path);
    }
    ::closedir(d);
  } else if (errno != ENOENT) {
    // A directory that does not exist yet is no error, since openLogf creates it.
    return absl::InternalError("open " + dir + ": " + std::strerror(errno));
  }
  std::sort(names.begin(), names.end());
  std::string newest;
  int64_t newestTime = 0;
  off_t newestSize = 0;
  for (const auto& n : names) {
    struct stat st;
    if (::stat(n.c_str(), &st) != 0) continue;
    // st_mtime counts whole seconds, so ties are possible; the sort makes the last name in text
    // order win one.
    if (newest.empty() || st.st_mtime >= newestTime) {
      newest = n;
      newestTime = st.st_mtime;
      newestSize = st.st_size;
    }
  }
  int64_t idx = 0;
  if (!newest.empty()) {
    auto parsed = ParseIdx(newest, dir, prefix, suffix);
    idx = parsed.ok() ? *parsed : 0;
    // A file at or below the limit is continued. With a limit of 1000 bytes, a file of 1000 is
    // reopened and one of 1001 moves the number up by one.
    if (newestSize > size) idx++;
  }
  rl->idx_ = idx;
  std::lock_guard<std::mutex> lock(rl->mu_);
  rl->dailyOpenDay_ = localDay(now).mday;
  if (auto s = rl->openLogf(LogName(dir, prefix, suffix, idx, now)); !s.ok()) return s;
  return rl;
}

RotateLogger::~RotateLogger() { Close(); }

absl::Status RotateLogger::openLogf(const std::string& name) {
  // Logs hold request bodies and command lines: readable by the owner's group at most, and
  // never executable.
  if (auto s = ::common::file::EnsureDir(dir_, kLogDirMode); !s.ok()) return s;
  // O_APPEND keeps what an earlier run wrote to a continued file, and O_CLOEXEC keeps the
  // descriptor out of programs the process executes.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return absl::InternalError("open " + name + ": " + std::strerror(errno));
  auto next = Logger::New(fd, "", kStdFlags, /*ownFd=*/true);
  next->SetOutputLevel(level_);
  // The old writer goes only after the new file is open, so a failed open leaves logging as it
  // was.
  if (writer_) writer_->Close();  // writes what it still holds, then closes its file
  writer_ = std::move(next);
  curName_ = name;
  return absl::OkStatus();
}

// The reference points into the cache and changes with the next call that sees another day or
// number; copy it to keep it.
const std::string& RotateLogger::nameFor(std::chrono::system_clock::time_point t) {
  int64_t day = localDay(t).key;
  if (day != cachedDay_ || idx_ != cachedIdx_) {
    cachedName_ = dir_ + "/" + prefix_ + dateText(day) + std::to_string(idx_) + suffix_;
    cachedDay_ = day;
    cachedIdx_ = idx_;
  }
  return cachedName_;
}

void RotateLogger::check(uint64_t n) {
  auto now = clock_->Now();
  if (daily_) {
    LocalDay today = localDay(now);
    if (today.mday != dailyOpenDay_) {
      idx_ = 0;
      dailyOpenDay_ = today.mday;
      if (openLogf(nameFor(now)).ok()) CallNewFileHook();
      return;
    }
  }
  if (n % 100 != 0) {
    // A file removed by log cleaning or an operator, or a new day, gets a new file. The whole
    // path is looked up: after `mv log log.1; mkdir log` the lines must go to the new
    // directory, which a lookup relative to the directory once opened would never see.
    const std::string& name = nameFor(now);
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 && errno == ENOENT) (void)openLogf(name);
    return;
  }
  // The size is taken from the file really being written, whose name may differ from nameFor's
  // after a failed open. Lines still queued are not in it yet.
  struct stat st;
  int rc = ::stat(curName_.c_str(), &st);
  if (!writer_ || rc != 0) return;  // a failing size read is ignored
  if (st.st_size >= size_) {
    idx_++;
    std::string name = nameFor(now);
    if (openLogf(name).ok()) {
      CallNewFileHook();
    } else {
      // Takes the number back so that it matches the file still in use; a later size check tries
      // again.
      idx_--;
    }
  }
}

void RotateLogger::Write(int level, std::string line) {
  // Lines below level_ are counted and checked too, so they also bring the next size check nearer.
  uint64_t n = cnt_.fetch_add(1) + 1;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  check(n);
  // writer_ is set here, because New returns an object only after its first openLogf succeeded.
  if (level >= level_) writer_->OutputFormatted(level, std::move(line));
}

void RotateLogger::SetLevel(int level) {
  std::lock_guard<std::mutex> lock(mu_);
  // Kept here as well as in the writer, since openLogf gives it to the writer of the next file.
  level_ = level;
  if (writer_) writer_->SetOutputLevel(level);
}

void RotateLogger::SetDailyRotate(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  daily_ = on;
  // Starting from today means that turning the mode on does not itself cause a switch.
  dailyOpenDay_ = localDay(clock_->Now()).mday;
}

bool RotateLogger::Flush(std::chrono::milliseconds timeout) {
  // Holding mu_ during the wait keeps writer_ from being swapped; Write calls block until the
  // flush ends or times out.
  std::lock_guard<std::mutex> lock(mu_);
  return writer_ ? writer_->Flush(timeout) : true;
}

void RotateLogger::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // The destructor calls Close too, so a second call must do nothing.
  if (closed_) return;
  closed_ = true;
  if (writer_) writer_->Close();
}

int64_t RotateLogger::Idx() {
  std::lock_guard<std::mutex> lock(mu_);
  return idx_;
}

std::string RotateLogger::CurrentName() {
  std::lock_guard<std::mutex> lock(mu_);
  return curName_;
}

}  // namespace brantle::log
