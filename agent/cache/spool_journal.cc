// The send queue's in-flight journals, written through the spool's writer lock, and their
// recovery into spool lines at the next start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/cache/spool.h"
#include "agent/cache/spool_files.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "message/proto3/orvex3/json.h"

namespace agent::cache {

namespace blog = brantle::log;
namespace pj = message::proto3::orvex3;

bool Spool::AppendJournal(const std::string& path, const MetricValues& values) {
  if (values.empty()) return true;
  std::string buf;
  encodeLines(values, buf);
  std::lock_guard<std::mutex> lock(writeMu_);
  int fd = openForWrite(path, O_APPEND);
  int err = fd >= 0 ? 0 : errno;
  if (fd >= 0) {
    // A torn last line (a crash mid-write) must not swallow the first new value.
    struct stat st;
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
      buf.insert(buf.begin(), '\n');
    }
    err = writeAll(fd, buf.data(), buf.size());
  }
  if (err != 0) {
    blog::ERRORF("[cache][journal] append to %s: %s\n", path.c_str(), std::strerror(err));
  }
  if (fd >= 0) ::close(fd);
  return err == 0;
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
  int fd = openForWrite(path, 0);
  int err = fd >= 0 ? pwriteAll(fd, buf) : errno;
  if (err == 0 && ::ftruncate(fd, static_cast<off_t>(buf.size())) != 0) err = errno;
  if (err != 0) {
    blog::ERRORF("[cache][journal] rewrite %s: %s\n", path.c_str(), std::strerror(err));
  }
  if (fd >= 0) ::close(fd);
  return err == 0;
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
    if (!s.ok() || !pj::FromJson(line, v).ok() || isNullLine(line)) {
      ++damaged;  // the line a crash cut short
      continue;
    }
    *batch.Add() = std::move(v);
    if (batch.size() >= kReadBatch) {
      // A batch the spool cannot take is logged and counted as dropped there.
      if (startToStore(dir, batch).ok()) recovered += batch.size();
      batch.Clear();
    }
  }
  ::close(fd);
  if (!batch.empty() && startToStore(dir, batch).ok()) recovered += batch.size();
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

}  // namespace agent::cache
