#include "agent/cache/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "agent/cache/batch_split.h"
#include "agent/config/config.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/thread/thread.h"
#include "message/proto3/orvex3/json.h"

namespace agent::cache {

namespace {

namespace blog = brantle::log;
namespace pj = message::proto3::orvex3;

constexpr int64_t kFileStateTtl = 3600;
constexpr int64_t kFileStateSweep = 36000;

// A decimal Unix time with no sign and no leading zeros, as the spool names files.
bool parseName(const std::string& name, int64_t* out, std::string* err) {
  if (name.empty()) {
    *err = "invalid syntax";
    return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(name.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || name[0] == ' ' || name[0] == '+' || name[0] == '\t') {
    *err = errno == ERANGE ? "value out of range" : "invalid syntax";
    return false;
  }
  *out = v;
  return true;
}

std::vector<std::string> listDir(const std::string& dir, int* err) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *err = errno;
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  *err = 0;
  return names;
}

// The error text of a failed operation on a path: "<op> <path>: <reason>".
std::string pathError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

bool isRegular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// At most this much of a damaged line goes into the log.
constexpr size_t kLogExcerpt = 256;

// The start of a damaged line for a log line: control bytes escaped, the length said when the
// line is cut.
std::string logExcerpt(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size() && i < kLogExcerpt; ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (line.size() > kLogExcerpt) out += "... (" + std::to_string(line.size()) + " bytes)";
  return out;
}

// A line that is JSON null decodes to a value with no metric: damaged, not a value.
bool isNull(std::string_view line) {
  auto first = line.find_first_not_of(" \t\r");
  auto last = line.find_last_not_of(" \t\r");
  return first != std::string_view::npos && line.substr(first, last - first + 1) == "null";
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t w = ::write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

// Appends the spool lines of values to buf; a value with no JSON form (NaN) is logged and left
// out.
void encodeLines(const MetricValues& values, std::string& buf) {
  for (const auto& v : values) {
    size_t before = buf.size();
    if (!pj::AppendJson(v, buf)) {
      buf.resize(before);
      blog::ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n", pj::LogText(v).c_str(),
                   "json: unsupported value: NaN or infinity");
      continue;
    }
    buf.push_back('\n');
  }
}

}  // namespace

bool IsJournalName(const std::string& name) {
  return name == kJournalName || name == kGrayJournalName;
}

bool SameDir(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  if (a.empty() || b.empty()) return a == b;
  auto norm = [](const std::string& p) {
    std::string n = fs::path(p).lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
  };
  if (norm(a) == norm(b)) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

Spool::Spool(SpoolDeps deps)
    : clock_(deps.clock ? deps.clock : &common::time::SystemClock()),
      random_(deps.random ? deps.random : &common::random::DefaultRandom()),
      transfer_(deps.transfer ? deps.transfer : &grpc::DefaultTransferClient()) {}

SpoolSnapshot SpoolStats::Snapshot() const {
  SpoolSnapshot s;
  s.UnmarshalFailedNum = UnmarshalFailedNum.load();
  s.DroppedNum = DroppedNum.load();
  s.UnreadableNum = UnreadableNum.load();
  return s;
}

int64_t Spool::RandInt(int64_t rangeNum) { return random_->Int(rangeNum); }

void Spool::startToStore(const std::string& dataFileAddr, const MetricValues& batch) {
  std::lock_guard<std::mutex> lock(writeMu_);
  storeLocked(dataFileAddr, batch);
}

bool Spool::StoreFor(bool gray, const MetricValues& batch) {
  auto cfg = config::Config();
  if (gray && !cfg->resend.datadir.empty() &&
      SameDir(cfg->resend.datadir, cfg->resend.datadirgray)) {
    stats_.DroppedNum += batch.size();
    return false;
  }
  const std::string& dir = gray ? cfg->resend.datadirgray : cfg->resend.datadir;
  startToStore(dir, batch);
  return !dir.empty();
}

void Spool::storeLocked(const std::string& dataFileAddr, const MetricValues& batch) {
  // An empty directory setting would put the batch at the file-system root, where nothing
  // reads or expires it.
  if (dataFileAddr.empty()) {
    stats_.DroppedNum += batch.size();
    blog::ERRORF("[cache][startToStore] no spool directory configured: %d values dropped\n",
                 batch.size());
    return;
  }
  int64_t now = clock().NowUnix();
  int64_t stamp = storeTimeStamp_.load();
  std::string name;
  // A stamp ahead of now (the clock was set back) is not reused: its file would take every
  // later batch and never be finished.
  if (stamp != 0 && now - stamp >= 0 && now - stamp <= config::Config()->resend.splittime) {
    name = std::to_string(stamp);
  } else {
    name = getDataFileName(dataFileAddr);
    if (name.empty()) name = std::to_string(storeTimeStamp_.load());
  }
  appendLocked(dataFileAddr + "/" + name, batch);
}

std::string Spool::getDataFileName(const std::string& dataDir) {
  const int64_t now = clock().NowUnix();
  if (!common::file::IsExist(dataDir)) {
    if (auto s = common::file::EnsureDir(dataDir); !s.ok()) {
      blog::ERRORF("[cache][getDataFileName] Create directory: %s, err: %s\n", dataDir.c_str(),
                   std::string(s.message()).c_str());
      return "";
    }
  }
  int err = 0;
  std::vector<std::string> names = listDir(dataDir, &err);
  if (err != 0) {
    blog::ERRORF("[cache][getDataFileName] Find data dir err: %s\n",
                 pathError("open", dataDir, err).c_str());
    return "";
  }
  auto startNew = [&]() -> std::string {
    std::string path = dataDir + "/" + std::to_string(now);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      blog::ERRORF("[cache][getDataFileName] Create file %s err: %s\n", path.c_str(),
                   std::strerror(errno));
      return "";
    }
    ::close(fd);
    storeTimeStamp_.store(now);
    return std::to_string(now);
  };
  if (names.empty()) return startNew();
  bool anyValid = false;
  int64_t newest = 0;
  for (const auto& n : names) {
    int64_t v;
    std::string perr;
    if (IsJournalName(n)) continue;
    if (!parseName(n, &v, &perr)) {
      blog::ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %s\n", n.c_str(),
                   perr.c_str());
      continue;
    }
    // A name after now is a finished file for the re-sender, never one to append to; only a
    // regular file is appended to (a FIFO would block the writer, a directory fails it).
    if (v > now || !isRegular(dataDir + "/" + n)) continue;
    newest = anyValid ? std::max(newest, v) : v;
    anyValid = true;
  }
  // A directory with no spool file yet starts one; falling back to a file named "0" would
  // have the next scan delete the batch unsent as expired.
  if (!anyValid) return startNew();
  if (now - newest <= config::Config()->resend.splittime) return std::to_string(newest);
  return startNew();
}

void Spool::ModifyFileState(const std::string& name, bool writing) {
  int64_t now = clock().NowUnix();
  std::lock_guard<std::mutex> lock(fileStateMu_);
  if (now - lastSweep_ >= kFileStateSweep) {
    for (auto it = FileStateMap.begin(); it != FileStateMap.end();) {
      it = now - it->second.setAt >= kFileStateTtl ? FileStateMap.erase(it) : std::next(it);
    }
    lastSweep_ = now;
  }
  FileStateMap[name] = {writing, now};
}

bool Spool::GetFileState(const std::string& name) {
  int64_t now = clock().NowUnix();
  std::lock_guard<std::mutex> lock(fileStateMu_);
  auto it = FileStateMap.find(name);
  if (it == FileStateMap.end() || now - it->second.setAt >= kFileStateTtl) return false;
  return it->second.IsWriting;
}

void Spool::StoreThroughBuff(const std::string& path, const MetricValues& pbArr) {
  std::lock_guard<std::mutex> lock(writeMu_);
  appendLocked(path, pbArr);
}

void Spool::appendLocked(const std::string& path, const MetricValues& pbArr) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  struct Flag {
    Spool* s;
    std::string n;
    ~Flag() {
      if (!n.empty()) s->ModifyFileState(n, false);
    }
  } flag{this, name};
  if (!name.empty()) ModifyFileState(name, true);

  constexpr int kWriteFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), kWriteFlags, 0666);
  if (fd < 0 && errno == ENOENT) {
    // The directory went missing (removed by hand, or never made for this name): make it
    // rather than lose the batch.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && common::file::EnsureDir(path.substr(0, slash)).ok()) {
      fd = ::open(path.c_str(), kWriteFlags, 0666);
    }
  }
  struct stat wst;
  if (fd >= 0 && (::fstat(fd, &wst) != 0 || !S_ISREG(wst.st_mode))) {
    ::close(fd);
    fd = -1;
    errno = EINVAL;
  }
  if (fd < 0) {
    blog::ERRORF("[cache][storeThroughBuff] failed to open write file: %s\n",
                 (path + ": " + std::strerror(errno)).c_str());
    return;
  }
  // A file cut off in the middle of a line (the process died while writing) would glue the
  // first new value onto that torn line; end the torn line first.
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') writeAll(fd, "\n", 1);
  }
  std::string buf;
  buf.reserve(8192);
  for (const auto& v : pbArr) {
    size_t before = buf.size();
    if (!pj::AppendJson(v, buf)) {
      buf.resize(before);
      blog::ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n",
                   pj::LogText(v).c_str(),
                   "json: unsupported value: NaN or infinity");
      continue;
    }
    buf.push_back('\n');
    if (buf.size() >= 4096) {
      if (!writeAll(fd, buf.data(), buf.size())) {
        blog::ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n", buf.c_str(),
                     std::strerror(errno));
      }
      buf.clear();
    }
  }
  if (!buf.empty()) writeAll(fd, buf.data(), buf.size());  // a failed flush is not reported
  ::close(fd);
}

namespace {

// Opens a journal for writing, making its directory when missing; -1 (errno set) on failure.
int openJournal(const std::string& path, int flags) {
  flags |= O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0 && errno == ENOENT) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && common::file::EnsureDir(path.substr(0, slash)).ok()) {
      fd = ::open(path.c_str(), flags, 0666);
    }
  }
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
    errno = EINVAL;
  }
  return fd;
}

bool pwriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool Spool::AppendJournal(const std::string& path, const MetricValues& values) {
  if (values.empty()) return true;
  std::string buf;
  encodeLines(values, buf);
  std::lock_guard<std::mutex> lock(writeMu_);
  int fd = openJournal(path, O_APPEND);
  bool ok = fd >= 0;
  if (ok) {
    // A torn last line (a crash mid-write) must not swallow the first new value.
    struct stat st;
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
      buf.insert(buf.begin(), '\n');
    }
    ok = writeAll(fd, buf.data(), buf.size());
  }
  if (!ok) {
    blog::ERRORF("[cache][journal] append to %s: %s\n", path.c_str(), std::strerror(errno));
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

bool Spool::RewriteJournal(const std::string& path, const MetricValues& values) {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (values.empty()) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    blog::ERRORF("[cache][journal] remove %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::string buf;
  encodeLines(values, buf);
  // In place, never through a second name: every line kept moves towards the start, so at any
  // point of the write each of them is whole at its new place or still at its old one.
  int fd = openJournal(path, 0);
  bool ok = fd >= 0 && pwriteAll(fd, buf) && ::ftruncate(fd, static_cast<off_t>(buf.size())) == 0;
  if (!ok) {
    blog::ERRORF("[cache][journal] rewrite %s: %s\n", path.c_str(), std::strerror(errno));
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

int64_t Spool::RecoverJournal(const std::string& dir, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) {
      blog::ERRORF("[cache][RecoverJournal] open %s: %s\n", path.c_str(), std::strerror(errno));
    }
    return 0;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    blog::ERRORF("[cache][RecoverJournal] %s is not a regular file, left alone\n", path.c_str());
    return 0;
  }
  common::file::BufReader reader(fd, 64 << 10);
  MetricValues batch;
  std::string line;
  int64_t recovered = 0, damaged = 0;
  int readErrors = 0;
  for (;;) {
    absl::Status s = common::file::ReadLine(reader, &line, kMaxSpoolLine);
    if (common::file::IsEof(s)) break;
    if (!s.ok() && s.code() != absl::StatusCode::kResourceExhausted) {
      if (++readErrors >= kMaxReadErrors) break;
      continue;
    }
    pj::MetricValue v;
    if (!s.ok() || !pj::FromJson(line, v).ok() || isNull(line)) {
      ++damaged;  // the line a crash cut short
      continue;
    }
    *batch.Add() = std::move(v);
    if (batch.size() >= kReadBatch) {
      startToStore(dir, batch);
      recovered += batch.size();
      batch.Clear();
    }
  }
  ::close(fd);
  if (!batch.empty()) startToStore(dir, batch);
  recovered += batch.size();
  stats_.UnmarshalFailedNum += damaged;
  if (readErrors >= kMaxReadErrors) {
    // Kept for the next start rather than removed half read.
    blog::ERRORF("[cache][RecoverJournal] read %s failed, kept\n", path.c_str());
    return recovered;
  }
  ::unlink(path.c_str());
  blog::INFOF("[cache][RecoverJournal] %lld values of %s turned into spool lines, %lld damaged\n",
              static_cast<long long>(recovered), path.c_str(), static_cast<long long>(damaged));
  return recovered;
}

std::vector<int64_t> Spool::getFileNameArr(const std::string& dataDir, int64_t nowTime) {
  std::vector<int64_t> out;
  if (!common::file::IsExist(dataDir)) return out;
  int err = 0;
  std::vector<std::string> names = listDir(dataDir, &err);
  if (err != 0) {
    blog::ERRORF("[cache][getFileNameArr] Find data dir err: %s\n",
                 pathError("open", dataDir, err).c_str());
    return out;
  }
  auto cfg = config::Config();
  for (const auto& n : names) {
    int64_t v;
    std::string perr;
    if (IsJournalName(n)) continue;
    if (!parseName(n, &v, &perr)) {
      blog::ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %s\n", n.c_str(),
                   perr.c_str());
      continue;
    }
    int64_t diff = nowTime - v;
    const std::string path = dataDir + "/" + n;
    struct stat st;
    const bool isDir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (diff > cfg->resend.retentiontime) {
      // Retention removes files (a stray link or FIFO too), never a directory.
      if (!isDir && ::unlink(path.c_str()) != 0) {
        blog::ERRORF("[cache][getFileNameArr]  remove file err: %s\n",
                     pathError("remove", path, errno).c_str());
      }
    } else if (!GetFileState(n) && (diff > cfg->resend.splittime || diff < 0)) {
      // A name after now was written while the clock was ahead; nothing appends to it any
      // more, so it is finished. It expires like any other once now passes it by the
      // retention time.
      out.push_back(v);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Spool::sendData(MetricValues& value, bool gray) {
  absl::Status s = attempts(value, gray);
  if (s.ok()) return true;
  if (s.code() != absl::StatusCode::kInvalidArgument) return false;
  return bisect(value, gray);
}

absl::Status Spool::attempts(MetricValues& value, bool gray) {
  grpc::TransferStats& stats = grpc::TransferStatistics();
  std::atomic<int64_t>& retries = gray ? stats.TransferGrayRetryNum : stats.TransferRetryNum;
  absl::Status s;
  for (int i = 0; i < 3; ++i) {
    if (i == 1) {
      retries++;
      clock().Sleep(std::chrono::seconds(RandInt(5)));
    } else if (i == 2) {
      retries++;
      clock().Sleep(std::chrono::seconds(RandInt(30)));
    }
    s = gray ? transfer_->UpdateGary(value) : transfer_->Update(value, i);
    if (s.ok()) return s;
    blog::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", i,
                 gray ? "gray" : "");
    // The service refuses what it received, and would refuse the same request again.
    if (s.code() == absl::StatusCode::kInvalidArgument) return s;
  }
  return s;
}

struct Spool::Bisection {
  int64_t accepted = 0;
  MetricValues refused;  // single values the service refused
  MetricValues rest;     // not tried: another failure cut the bisection short
  bool cut = false;
};

bool Spool::bisect(MetricValues& value, bool gray) {
  Bisection b;
  MetricValues work = value;  // value stays whole when nothing is accepted
  bisectPart(work, gray, b);
  // Only a service that takes some of the batch shows that the rest is refused for what it
  // holds; one that refuses every part may be refusing anything, and nothing is given up.
  if (b.accepted == 0) return false;
  if (!b.refused.empty()) {
    stats_.DroppedNum += b.refused.size();
    std::string first = pj::LogText(b.refused[0]);
    blog::ERRORF("[cache][sendData] %d values refused as invalid by the %s service while the "
                 "rest of their batch was accepted, dropped; the first: %s\n",
                 b.refused.size(), gray ? "gray" : "transfer", logExcerpt(first).c_str());
  }
  if (b.rest.empty()) return true;
  value.Swap(&b.rest);
  return false;
}

void Spool::bisectPart(MetricValues& part, bool gray, Bisection& b) {
  if (part.size() == 1) {
    b.refused.Add()->Swap(part.Mutable(0));
    return;
  }
  MetricValues halves[2];
  const int mid = part.size() / 2;
  for (int i = 0; i < part.size(); ++i) halves[i < mid ? 0 : 1].Add()->Swap(part.Mutable(i));
  for (auto& h : halves) {
    if (!b.cut) {
      // Not a retry: no retry counter, no pause; retry 1 keeps the body out of the log, as it
      // was logged with the whole batch.
      absl::Status s = gray ? transfer_->UpdateGary(h) : transfer_->Update(h, 1);
      if (s.ok()) {
        b.accepted += h.size();
        continue;
      }
      if (s.code() == absl::StatusCode::kInvalidArgument) {
        bisectPart(h, gray, b);
        continue;
      }
      b.cut = true;
    }
    for (auto& v : h) b.rest.Add()->Swap(&v);
  }
}

bool Spool::persistentSend(MetricValues& mvs, bool gray, int64_t waitTime) {
  while (!checkLatestFileChange()) {
    clock().Sleep(std::chrono::seconds(RandInt(waitTime)));
    if (sendData(mvs, gray)) return true;
  }
  return false;
}

bool Spool::checkLatestFileChange() {
  auto files = getFileNameArr(config::Config()->resend.datadir, clock().NowUnix());
  return !files.empty() && files.back() != LatestFileName_.load();
}

bool Spool::ReadThroughBuff(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  return readFile(path, ResendsToGray(dir)) == ReadResult::kDelivered;
}

bool Spool::ResendsToGray(const std::string& dataDir) {
  // By the setting the directory comes from, not by its name: /srv/grayson/spool is a main
  // directory like any other.
  auto cfg = config::Config();
  return SameDir(dataDir, cfg->resend.datadirgray) && !SameDir(dataDir, cfg->resend.datadir);
}

Spool::ReadResult Spool::skipUnreadable(const std::string& path, const std::string& why) {
  // Such an entry stays listed as finished until it expires (a directory for ever): one line
  // per entry, not one per scan.
  struct stat st;
  EntryId id;
  if (::lstat(path.c_str(), &st) == 0) {
    id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint32_t>(st.st_mode & S_IFMT)};
  }
  {
    std::lock_guard<std::mutex> lock(unreadableMu_);
    auto it = unreadable_.find(path);
    if (it != unreadable_.end() && it->second == id) return ReadResult::kSkipped;
    // Bounded whatever lands in the directory; forgetting only means one more line.
    if (unreadable_.size() >= kMaxUnreadableRemembered) unreadable_.clear();
    unreadable_[path] = id;
  }
  stats_.UnreadableNum++;
  blog::ERRORF("[cache][ReadThroughBuff]  br err: %s\n", why.c_str());
  return ReadResult::kSkipped;
}

Spool::ReadResult Spool::readFile(const std::string& path, bool gray) {
  // Only a regular file is a spool file: no link is followed (one to /dev/zero never ends), a
  // FIFO must not block the thread, and a read-only file is still readable.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Gone since the listing (delivered by hand, or expired): nothing to say.
    if (errno == ENOENT) return ReadResult::kSkipped;
    return skipUnreadable(path, pathError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return skipUnreadable(path, "open " + path + ": not a regular file");
  }
  {
    std::lock_guard<std::mutex> lock(unreadableMu_);
    unreadable_.erase(path);
  }
  common::file::BufReader reader(fd, 4096);
  MetricValues batch;
  std::string line;
  int readErrors = 0;
  for (;;) {
    absl::Status s = common::file::ReadLine(reader, &line, kMaxSpoolLine);
    if (common::file::IsEof(s)) break;
    if (s.code() == absl::StatusCode::kResourceExhausted) {
      stats_.UnmarshalFailedNum++;
      blog::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
                   "(line too long)", std::string(s.message()).c_str());
      continue;
    }
    if (!s.ok()) {
      blog::ERRORF("[cache][ReadThroughBuff]  read file err: %s\n", std::string(s.message()).c_str());
      // An error that repeats must not keep this thread on the file: leave it for this scan.
      if (++readErrors >= kMaxReadErrors) {
        ::close(fd);
        return ReadResult::kSkipped;
      }
      continue;
    }
    readErrors = 0;
    pj::MetricValue v;
    auto r = pj::FromJson(line, v);
    if (!r.ok() || isNull(line)) {
      stats_.UnmarshalFailedNum++;
      std::string err = r.ok() ? "null is not a metric value" : std::string(r.status.message());
      blog::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
                   logExcerpt(line).c_str(), err.c_str());
      continue;
    }
    *batch.Add() = std::move(v);
    if (batch.size() >= kReadBatch && !deliver(batch, gray, /*last=*/false)) {
      ::close(fd);
      return ReadResult::kFailed;
    }
  }
  ::close(fd);
  if (!deliver(batch, gray, /*last=*/true)) return ReadResult::kFailed;
  if (::unlink(path.c_str()) != 0) {
    blog::ERRORF("[cache][ReadThroughBuff]  remove file err: %s\n",
                 pathError("remove", path, errno).c_str());
  }
  clock().Sleep(std::chrono::seconds(RandInt(kWaitTime)));
  clock().Sleep(std::chrono::milliseconds(RandInt(1000)));
  return ReadResult::kDelivered;
}

bool Spool::deliver(MetricValues& batch, bool gray, bool last) {
  auto parts = SplitBySize(batch, stats_.DroppedNum, "[cache][ReadThroughBuff]");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (sendData(parts[i], gray)) {
      // The pause after a delivered batch; the file's last one pauses after the delete.
      if (!last || i + 1 < parts.size()) clock().Sleep(std::chrono::seconds(RandInt(kWaitTime)));
    } else if (!persistentSend(parts[i], gray, kWaitTime)) {
      return false;
    }
  }
  return true;
}

std::vector<int64_t> Spool::listFinished(const std::string& dataDir) {
  auto files = getFileNameArr(dataDir, clock().NowUnix());
  if (!files.empty()) LatestFileName_.store(files.back());
  return files;
}

void Spool::ScanOnce(const std::string& dataDir) {
  auto files = listFinished(dataDir);
  if (!files.empty()) deliverFiles(dataDir, files, ResendsToGray(dataDir));
}

void Spool::deliverFiles(const std::string& dataDir, const std::vector<int64_t>& files, bool gray) {
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    // An entry that cannot be read is passed over; a failed send ends the scan.
    if (readFile(dataDir + "/" + std::to_string(*it), gray) == ReadResult::kFailed) break;
  }
}

namespace {

// What a directory's scan job and its re-sender thread share.
struct Resender {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> files;          // guarded by mu: handed to the re-sender, ascending
  bool busy = false;                   // guarded by mu: the re-sender is delivering
  common::time::Clock::MonoPoint doneAt;  // guarded by mu: end of the last delivery
};

}  // namespace

void Spool::FillPointTimmer(const std::string& dataDir, common::time::SecondLoop& loop) {
  {
    // Two re-senders on one directory would send each file twice, to both services.
    std::lock_guard<std::mutex> lock(resentMu_);
    for (const auto& d : resentDirs_) {
      if (SameDir(d, dataDir)) return;
    }
    resentDirs_.push_back(dataDir);
  }
  // Chosen once: a reload does not move a running re-sender to the other service.
  const bool gray = ResendsToGray(dataDir);
  auto r = std::make_shared<Resender>();
  r->doneAt = clock().Monotonic();  // the first scan comes a second after the start
  common::thread::GoOrExit("resend", [this, r, dataDir, gray] {
    for (;;) {
      std::vector<int64_t> files;
      {
        std::unique_lock<std::mutex> lock(r->mu);
        r->cv.wait(lock, [&] { return !r->files.empty(); });
        files.swap(r->files);
      }
      deliverFiles(dataDir, files, gray);
      std::lock_guard<std::mutex> lock(r->mu);
      r->busy = false;
      r->doneAt = clock().Monotonic();
    }
  });
  loop.Add([this, r, dataDir] {
    {
      std::lock_guard<std::mutex> lock(r->mu);
      if (r->busy) return;
      // Monotonic: a wall clock set back must not stop the scans.
      if (clock().Monotonic() - r->doneAt < std::chrono::seconds(1)) return;
    }
    auto files = listFinished(dataDir);
    if (files.empty()) return;
    {
      std::lock_guard<std::mutex> lock(r->mu);
      r->busy = true;
      r->files = std::move(files);
    }
    r->cv.notify_one();
  });
}

Spool& GlobalSpool() {
  static auto* s = new Spool();
  return *s;
}

void CheckSpoolSettings() {
  auto cfg = config::Config();
  if (cfg->resend.enabled && cfg->resend.datadir.empty()) {
    blog::WARN("[cache][CheckSpoolSettings] resend.enabled is set but resend.datadir is empty: "
               "undelivered batches will be dropped");
  }
  if (!cfg->transfer.gray.empty() && cfg->resend.datadirgray.empty()) {
    blog::WARN("[cache][CheckSpoolSettings] transfer.gray is set but resend.datadirgray is "
               "empty: undelivered gray batches will be dropped");
  }
  if (!cfg->transfer.gray.empty() && !cfg->resend.datadir.empty() &&
      SameDir(cfg->resend.datadir, cfg->resend.datadirgray)) {
    blog::WARN(
        "[cache][CheckSpoolSettings] resend.datadir and resend.datadirgray are the same "
        "directory: its files are re-sent to the transfer service only, and undelivered "
        "gray batches are dropped");
  }
  if (cfg->resend.retentiontime <= cfg->resend.splittime) {
    blog::WARNF(
        "[cache][CheckSpoolSettings] resend.retentiontime %lld is not greater than "
        "resend.splittime %lld: every spool file would be deleted unsent\n",
        static_cast<long long>(cfg->resend.retentiontime),
        static_cast<long long>(cfg->resend.splittime));
  }
}

}  // namespace agent::cache
