// The writer: appends batches to the current spool file of a directory, starting a new file
// every resend.splittime seconds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/cache/spool.h"
#include "agent/cache/spool_files.h"
#include "agent/config/config.h"
#include "brantle/log/log.h"
#include "common/file/file.h"

namespace agent::cache {

namespace blog = brantle::log;

absl::Status Spool::startToStore(const std::string& dataFileAddr, const MetricValues& batch) {
  std::lock_guard<std::mutex> lock(writeMu_);
  return storeLocked(dataFileAddr, batch);
}

bool Spool::StoreFor(bool gray, const MetricValues& batch) {
  auto cfg = config::Config();
  if (gray && !cfg->resend.datadir.empty() &&
      SameDir(cfg->resend.datadir, cfg->resend.datadirgray)) {
    stats_.DroppedNum += batch.size();
    return false;
  }
  const std::string& dir = gray ? cfg->resend.datadirgray : cfg->resend.datadir;
  return startToStore(dir, batch).ok();
}

absl::Status Spool::storeLocked(const std::string& dataFileAddr, const MetricValues& batch) {
  // An empty directory setting would put the batch at the file-system root, where nothing
  // reads or expires it.
  if (dataFileAddr.empty()) {
    stats_.DroppedNum += batch.size();
    blog::ERRORF("[cache][startToStore] no spool directory configured: %d values dropped\n",
                 batch.size());
    return absl::FailedPreconditionError("no spool directory configured");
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
  return appendLocked(dataFileAddr + "/" + name, batch);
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
  std::vector<std::string> names = listSpoolDir(dataDir, &err);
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
    if (!parseSpoolName(n, &v, &perr)) {
      blog::ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %s\n", n.c_str(),
                   perr.c_str());
      continue;
    }
    // A name after now is a finished file for the re-sender, never one to append to; only a
    // regular file is appended to (a FIFO would block the writer, a directory fails it).
    if (v > now || !isRegularFile(dataDir + "/" + n)) continue;
    newest = anyValid ? std::max(newest, v) : v;
    anyValid = true;
  }
  // A directory with no spool file yet starts one; falling back to a file named "0" would
  // have the next scan delete the batch unsent as expired.
  if (!anyValid) return startNew();
  if (now - newest <= config::Config()->resend.splittime) return std::to_string(newest);
  return startNew();
}

absl::Status Spool::StoreThroughBuff(const std::string& path, const MetricValues& pbArr) {
  std::lock_guard<std::mutex> lock(writeMu_);
  return appendLocked(path, pbArr);
}

namespace {

// Values are written in chunks of about this size.
constexpr size_t kWriteChunk = 4096;

absl::Status errnoStatus(int err, const std::string& what) {
  return absl::Status(absl::ErrnoToStatusCode(err), what + ": " + std::strerror(err));
}

}  // namespace

absl::Status Spool::appendLocked(const std::string& path, const MetricValues& pbArr) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  struct Flag {
    Spool* s;
    std::string n;
    ~Flag() {
      if (!n.empty()) s->ModifyFileState(n, false);
    }
  } flag{this, name};
  if (!name.empty()) ModifyFileState(name, true);

  int fd = openForWrite(path, O_APPEND);
  if (fd < 0) {
    const int err = errno;
    stats_.DroppedNum += pbArr.size();
    blog::ERRORF("[cache][storeThroughBuff] failed to open write file: %s\n",
                 (path + ": " + std::strerror(err)).c_str());
    return errnoStatus(err, "open " + path);
  }
  endTornLine(fd);
  // Every value this call loses is counted as dropped and the first failure is returned; a
  // failed chunk does not stop the next one (a full disk may have room again).
  absl::Status result;
  int64_t written = 0;  // values whose lines the kernel took
  std::string buf;
  int64_t lines = 0;  // the values in buf
  buf.reserve(2 * kWriteChunk);
  auto flush = [&] {
    if (buf.empty()) return;
    if (const int err = writeAll(fd, buf.data(), buf.size()); err != 0) {
      stats_.DroppedNum += lines;
      blog::ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n", logExcerpt(buf).c_str(),
                   std::strerror(err));
      if (result.ok()) result = errnoStatus(err, "write " + path);
      // Part of the chunk may be on disk: the next chunk starts on a line of its own.
      endTornLine(fd);
    } else {
      written += lines;
    }
    buf.clear();
    lines = 0;
  };
  for (const auto& v : pbArr) {
    if (!encodeLine(v, buf)) continue;
    ++lines;
    if (buf.size() >= kWriteChunk) flush();
  }
  flush();
  // A file system that writes back late (NFS) reports a failed write-back only here: what
  // this call wrote may be lost.
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    stats_.DroppedNum += written;
    blog::ERRORF("[cache][storeThroughBuff] close write file: %s\n",
                 (path + ": " + std::strerror(err)).c_str());
    if (result.ok()) result = errnoStatus(err, "close " + path);
  }
  return result;
}

}  // namespace agent::cache
