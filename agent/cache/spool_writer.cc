// The writer: appends batches to the current spool file of a directory, starting a new file
// every resend.splittime seconds.
#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

bool noRoom(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

}  // namespace

absl::Status SpoolDir::giveUp(const StoreOutcome& out) {
  Dropped(out.unwritten.size());
  return out.status;
}

void SpoolDir::Dropped(int64_t values) {
  if (values <= 0) return;
  spool_.stats_.DroppedNum += values;
  std::lock_guard<std::mutex> lock(stateMu_);
  dropped_ += values;
  if (spoolShort_ || journalShort_) givenUp_ += values;
}

SpoolDir::Figures SpoolDir::Snapshot() {
  Figures s;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    s.spooled = spooled_;
    s.dropped = dropped_;
    s.noRoom = spoolShort_ || journalShort_;
  }
  int err = 0;
  for (const auto& n : listSpoolDir(dir_, &err)) {
    int64_t v;
    std::string perr;
    struct stat st;
    if (IsJournalName(n) || !parseSpoolName(n, &v, &perr)) continue;
    if (::lstat((dir_ + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    s.files++;
    s.bytes += st.st_size;
  }
  return s;
}

absl::Status SpoolDir::StoreOrDrop(const MetricValues& batch, const SpoolSettings& s) {
  std::lock_guard<std::mutex> lock(spool_.writeMu_);
  return giveUp(storeLocked(batch, s));
}

SpoolDir::StoreOutcome SpoolDir::Store(const MetricValues& batch, const SpoolSettings& s) {
  std::lock_guard<std::mutex> lock(spool_.writeMu_);
  return storeLocked(batch, s);
}

Spool::StoreOutcome Spool::TryStoreFor(bool gray, const MetricValues& batch,
                                       const config::GlobalConfig& cfg) {
  if (gray && !cfg.resend.datadir.empty() && SameDir(cfg.resend.datadir, cfg.resend.datadirgray)) {
    StoreOutcome out;
    out.status = absl::FailedPreconditionError("the gray spool is the main one");
    out.unwritten = batch;
    return out;
  }
  return At(gray ? cfg.resend.datadirgray : cfg.resend.datadir)
      .Store(batch, SpoolSettings::From(cfg));
}

bool Spool::StoreFor(bool gray, const MetricValues& batch) {
  auto cfg = config::Config();
  StoreOutcome out = TryStoreFor(gray, batch, *cfg);
  At(gray ? cfg->resend.datadirgray : cfg->resend.datadir).Dropped(out.unwritten.size());
  return out.status.ok();
}

SpoolDir::StoreOutcome SpoolDir::storeLocked(const MetricValues& batch, const SpoolSettings& s) {
  // An empty directory setting would put the batch at the file-system root, where nothing
  // reads or expires it.
  if (dir_.empty()) {
    blog::ERRORF("[cache][startToStore] no spool directory configured: %d values dropped\n",
                 batch.size());
    StoreOutcome out;
    out.status = absl::FailedPreconditionError("no spool directory configured");
    out.unwritten = batch;
    return out;
  }
  int64_t now = clock().NowUnix();
  int64_t stamp = spool_.storeTimeStamp_.load();
  std::string name;
  // A stamp ahead of now (the clock was set back) is not reused: its file would take every
  // later batch and never be finished.
  if (stamp != 0 && now - stamp >= 0 && now - stamp <= s.splittime) {
    name = std::to_string(stamp);
  } else {
    name = getDataFileNameLocked(s);
    if (name.empty()) name = std::to_string(spool_.storeTimeStamp_.load());
  }
  return appendLocked(dir_ + "/" + name, batch);
}

std::string SpoolDir::CurrentFile(const SpoolSettings& s) {
  std::lock_guard<std::mutex> lock(spool_.writeMu_);
  return getDataFileNameLocked(s);
}

std::string SpoolDir::getDataFileNameLocked(const SpoolSettings& s) {
  const std::string& dataDir = dir_;
  const int64_t now = clock().NowUnix();
  if (!common::file::IsExist(dataDir)) {
    if (auto made = common::file::EnsureDir(dataDir); !made.ok()) {
      blog::ERRORF("[cache][getDataFileName] Create directory: %s, err: %s\n", dataDir.c_str(),
                   std::string(made.message()).c_str());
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
      const int e = errno;
      if (!noRoom(e) || !RoomIsShort()) {
        blog::ERRORF("[cache][getDataFileName] Create file %s err: %s\n", path.c_str(),
                     std::strerror(e));
      }
      if (noRoom(e)) RoomShort(RoomUser::kSpool, e);
      return "";
    }
    ::close(fd);
    spool_.storeTimeStamp_.store(now);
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
      invalidName("[cache][getDataFileName]", n, perr);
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
  if (now - newest <= s.splittime) return std::to_string(newest);
  return startNew();
}

absl::Status SpoolDir::AppendOrDrop(const std::string& name, const MetricValues& batch) {
  std::lock_guard<std::mutex> lock(spool_.writeMu_);
  return giveUp(appendLocked(dir_ + "/" + name, batch));
}

namespace {

// Values are written in chunks of about this size.
constexpr size_t kWriteChunk = 4096;

absl::Status errnoStatus(int err, const std::string& what) {
  return absl::Status(absl::ErrnoToStatusCode(err), what + ": " + std::strerror(err));
}

}  // namespace

SpoolDir::StoreOutcome SpoolDir::appendLocked(const std::string& path, const MetricValues& pbArr) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  struct Flag {
    Spool* s;
    std::string n;
    ~Flag() {
      if (!n.empty()) s->ModifyFileState(n, false);
    }
  } flag{&spool_, name};
  if (!name.empty()) spool_.ModifyFileState(name, true);

  StoreOutcome out;
  // While the directory is short of room its state was logged once; the lines of each failed
  // write would only repeat it.
  const bool quiet = RoomIsShort();
  int fd = openForWrite(path, O_APPEND);
  if (fd < 0) {
    const int err = errno;
    if (!(quiet && noRoom(err))) {
      blog::ERRORF("[cache][storeThroughBuff] failed to open write file: %s\n",
                   (path + ": " + std::strerror(err)).c_str());
    }
    if (noRoom(err)) RoomShort(RoomUser::kSpool, err);
    out.status = errnoStatus(err, "open " + path);
    out.unwritten = pbArr;
    return out;
  }
  endTornLine(fd);
  // A failed chunk does not stop the next one (a full disk may have room again); the values of
  // each failed chunk are handed back.
  std::string buf;
  std::vector<int> inBuf;  // the indices of the values in buf
  std::vector<int> failed;
  int lastErr = 0;
  buf.reserve(2 * kWriteChunk);
  auto flush = [&] {
    if (buf.empty()) return;
    if (const int err = writeAll(fd, buf.data(), buf.size()); err != 0) {
      if (!((quiet || lastErr != 0) && noRoom(err))) {
        blog::ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n",
                     logExcerpt(buf).c_str(), std::strerror(err));
      }
      lastErr = err;
      if (out.status.ok()) out.status = errnoStatus(err, "write " + path);
      failed.insert(failed.end(), inBuf.begin(), inBuf.end());
      // Part of the chunk may be on disk: the next chunk starts on a line of its own.
      endTornLine(fd);
    } else {
      out.written += static_cast<int64_t>(inBuf.size());
    }
    buf.clear();
    inBuf.clear();
  };
  for (int i = 0; i < pbArr.size(); ++i) {
    if (!encodeLine(pbArr[i], buf)) continue;
    inBuf.push_back(i);
    if (buf.size() >= kWriteChunk) flush();
  }
  flush();
  // A file system that writes back late (NFS) reports a failed write-back only here: what
  // this call wrote may be lost, so none of it counts as written.
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    blog::ERRORF("[cache][storeThroughBuff] close write file: %s\n",
                 (path + ": " + std::strerror(err)).c_str());
    if (out.status.ok()) out.status = errnoStatus(err, "close " + path);
    out.written = 0;
    out.unwritten = pbArr;
    return out;
  }
  for (int i : failed) *out.unwritten.Add() = pbArr[i];
  if (out.written > 0) {
    std::lock_guard<std::mutex> lock(stateMu_);
    spooled_ += out.written;
  }
  if (lastErr != 0 && noRoom(lastErr)) {
    RoomShort(RoomUser::kSpool, lastErr);
  } else if (out.status.ok()) {
    RoomBack(RoomUser::kSpool);
  }
  return out;
}

void SpoolDir::RoomShort(RoomUser who, int err) {
  int64_t now = clock().NowUnix();
  std::lock_guard<std::mutex> lock(stateMu_);
  const bool was = spoolShort_ || journalShort_;
  (who == RoomUser::kSpool ? spoolShort_ : journalShort_) = true;
  if (was) return;
  since_ = now;
  givenUp_ = 0;
  spool_.stats_.NoRoomNum++;
  blog::ERRORF(
      "[cache][spool] %s: no room (%s): %s; values kept in memory and in the journal until "
      "space returns\n",
      dir_.c_str(), std::strerror(err),
      who == RoomUser::kSpool ? "spool writes fail"
                              : "the journal leaves the last space to the spool");
}

void SpoolDir::RoomBack(RoomUser who) {
  int64_t now = clock().NowUnix();
  std::lock_guard<std::mutex> lock(stateMu_);
  const bool was = spoolShort_ || journalShort_;
  (who == RoomUser::kSpool ? spoolShort_ : journalShort_) = false;
  if (!was || spoolShort_ || journalShort_) return;
  blog::ERRORF("[cache][spool] %s: room again after %lld s; %lld values given up meanwhile\n",
               dir_.c_str(), static_cast<long long>(now - since_),
               static_cast<long long>(givenUp_));
}

bool SpoolDir::RoomIsShort() {
  std::lock_guard<std::mutex> lock(stateMu_);
  return spoolShort_ || journalShort_;
}

void SpoolDir::invalidName(const char* where, const std::string& name, const std::string& err) {
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (std::find(invalid_.begin(), invalid_.end(), name) != invalid_.end()) return;
    // Bounded whatever lands in the directory; forgetting only means one more line.
    if (invalid_.size() >= kMaxUnreadableRemembered) invalid_.clear();
    invalid_.push_back(name);
  }
  blog::ERRORF("%s Invalid file Name: %s, err: %s\n", where, name.c_str(), err.c_str());
}

}  // namespace agent::cache
