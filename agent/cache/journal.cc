/*
 * Keeps added lines on disk until they are settled, so that a crash of the process does not lose
 * them. Add collects lines in memory, Flush appends them to the file, and SettleThrough moves a
 * mark at the file's start past the lines that need no recovery. Recover reads what earlier runs
 * left beyond that mark and stores it in the spool. Lines must be added in rising order of seq,
 * since settling stops at the first higher one. mu_ guards the state in memory, while writeMu_
 * admits one Flush at a time, so that appending to the file does not block Add.
 */
#include "agent/cache/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "agent/cache/spool_files.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "message/proto3/orvex3/json.h"

namespace agent::cache {

namespace blog = brantle::log;
namespace pj = message::proto3::orvex3;

namespace {

constexpr const char kHeaderTag[] = "#settled ";

// Nine characters of tag, twenty digits and a newline make 30 bytes for every offset, so a new
// mark overwrites the old one in place and the lines behind it stay where they are. Twenty digits
// hold the largest uint64_t.
std::string header(uint64_t settled) {
  char buf[Journal::kHeaderLen + 1];
  std::snprintf(buf, sizeof buf, "%s%020" PRIu64 "\n", kHeaderTag, settled);
  return std::string(buf, Journal::kHeaderLen);
}

// The settled mark of a journal file, 0 when it has none (a file of an older version: every
// line counts).
uint64_t readHeader(int fd, bool* has) {
  char buf[Journal::kHeaderLen];
  *has = false;
  if (::pread(fd, buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) return 0;
  if (std::memcmp(buf, kHeaderTag, sizeof kHeaderTag - 1) != 0 || buf[sizeof buf - 1] != '\n') {
    return 0;
  }
  uint64_t v = 0;
  for (size_t i = sizeof kHeaderTag - 1; i < sizeof buf - 1; ++i) {
    if (buf[i] < '0' || buf[i] > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(buf[i] - '0');
  }
  *has = true;
  // A mark inside the header would make part of the header read as a line, so it is raised to the
  // first line's offset.
  return std::max<uint64_t>(v, Journal::kHeaderLen);
}

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// The space the journal must leave free: an eighth of the file system, within bounds. 1 MiB in
// total gives 256 KiB (an eighth would be 128 KiB), 64 MiB gives 8 MiB, and from 128 MiB on it
// stays at 16 MiB.
uint64_t JournalReserve(uint64_t total) {
  constexpr uint64_t kMin = 256 << 10, kMax = 16 << 20;
  return std::min(kMax, std::max(kMin, total / 8));
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

void Journal::Init(Spool* spool, common::time::Clock* clock, std::string dir, std::string name) {
  spool_ = spool;
  clock_ = clock;
  dir_ = std::move(dir);
  name_ = std::move(name);
  path_ = dir_.empty() ? "" : dir_ + "/" + name_;
}

// Touches memory only; true means that the waiting text has reached kEagerBytes. The line is
// stored as given, so it must bring its own newline, or Recover would read it as one with the
// next.
bool Journal::Add(uint64_t seq, std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  appendLocked(pendingText_, line);
  pending_.push_back({seq, static_cast<uint32_t>(line.size())});
  return pendingText_.bytes >= kEagerBytes;
}

// A line is never split between chunks: with no room left in the last one it starts another, and a
// line longer than kChunkBytes gets a chunk of its own that grows to hold it.
void Journal::appendLocked(Text& t, std::string_view line) {
  if (t.chunks.empty() ||
      (!t.chunks.back().empty() && t.chunks.back().size() + line.size() > kChunkBytes)) {
    if (free_.empty()) {
      t.chunks.emplace_back().reserve(kChunkBytes);
    } else {
      t.chunks.push_back(std::move(free_.back()));
      free_.pop_back();
    }
  }
  t.chunks.back().append(line);
  t.bytes += line.size();
}

void Journal::dropFrontLocked(Text& t, size_t bytes) {
  t.head += bytes;
  t.bytes -= bytes;
  size_t gone = 0;
  // head is the offset of the first live byte in the first chunk. With chunks of 10 and 5 bytes,
  // dropping 12 removes the first chunk and leaves head at 2 in the second.
  while (gone < t.chunks.size() && t.head >= t.chunks[gone].size() && t.head > 0) {
    t.head -= t.chunks[gone].size();
    ++gone;
  }
  if (gone == 0) return;
  Text dropped;
  dropped.chunks.assign(std::make_move_iterator(t.chunks.begin()),
                        std::make_move_iterator(t.chunks.begin() + static_cast<ptrdiff_t>(gone)));
  t.chunks.erase(t.chunks.begin(), t.chunks.begin() + static_cast<ptrdiff_t>(gone));
  recycleLocked(dropped);
}

// Empties t and keeps up to kFreeChunks of its buffers, so that steady traffic does not allocate a
// chunk for each flush.
void Journal::recycleLocked(Text& t) {
  for (auto& c : t.chunks) {
    // A chunk grown for a long line is not kept.
    if (free_.size() >= kFreeChunks || c.capacity() > kChunkBytes) continue;
    c.clear();
    free_.push_back(std::move(c));
  }
  t.chunks.clear();
  t.head = t.bytes = 0;
}

// A seq at or below the last one is ignored, so the mark never moves back. While Flush writes
// without mu_, compaction has to wait: it could replace the descriptor and shift the offset Flush
// is writing to.
void Journal::SettleThrough(uint64_t seq) {
  std::lock_guard<std::mutex> lock(mu_);
  if (seq <= settledSeq_) return;
  settledSeq_ = seq;
  applySettleLocked();
  if (!writing_) compactLocked();
}

// Moves the mark to the end of the last settled line on disk. With a 30-byte header and lines of
// 100 and 50 bytes, written_ holds the ends 130 and 180; settling the first line alone sets the
// mark to 130.
void Journal::applySettleLocked() {
  uint64_t off = settledOff_;
  while (!written_.empty() && written_.front().seq <= settledSeq_) {
    off = written_.front().end;
    written_.pop_front();
  }
  if (off != settledOff_) {
    settledOff_ = off;
    writeHeaderLocked();
  }
}

void Journal::writeHeaderLocked() {
  if (fd_ < 0) return;
  // A failed mark only means values sent twice after a crash.
  (void)pwriteAll(fd_, header(settledOff_));
}

// Opens the file on the first flush that has lines to write. A non-empty file already there is
// renamed before O_TRUNC could empty it; if the rename fails, nothing is opened and the new lines
// stay pending.
bool Journal::openLocked() {
  if (fd_ >= 0) return true;
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && st.st_size > 0) {
    // Left by an earlier run and not recovered (no start-up recovery ran, or it could not
    // finish): kept for recovery under a name of its own.
    const std::string kept = path_ + "." + std::to_string(clock_->NowUnix());
    if (::rename(path_.c_str(), kept.c_str()) != 0) {
      blog::ERRORF("[cache][journal] keep %s as %s: %s\n", path_.c_str(), kept.c_str(),
                   std::strerror(errno));
      return false;
    }
    recoveryPending_ = true;
  }
  int fd = openForWrite(path_, O_TRUNC);
  if (fd < 0) {
    // Tried again at every flush: one line until it works.
    if (!openFailed_) {
      blog::ERRORF("[cache][journal] open %s: %s\n", path_.c_str(), std::strerror(errno));
    }
    openFailed_ = true;
    return false;
  }
  openFailed_ = false;
  fd_ = fd;
  fileSize_ = settledOff_ = kHeaderLen;
  written_.clear();
  if (pwriteAll(fd_, header(settledOff_)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool Journal::haveRoom(size_t bytes) {
  struct statvfs vfs;
  if (::statvfs(dir_.c_str(), &vfs) != 0) return true;  // the write will tell
  const uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  // f_bavail leaves out the blocks reserved for the superuser, which f_bfree would count as free.
  const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return free >= JournalReserve(total) + bytes;
}

// Works in three steps: takes the pending lines under mu_, writes them without it, then takes it
// again to record the outcome. True means lines are still waiting, after a failure or because some
// were added during the write; false means nothing is left to do.
bool Journal::Flush() {
  std::lock_guard<std::mutex> serial(writeMu_);
  Text& text = outText_;
  std::vector<Pending>& lines = spareLines_;
  uint64_t at = 0;
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!on()) return false;
    // What was settled before it was written need not be written at all.
    size_t skip = 0, skipLines = 0;
    while (skipLines < pending_.size() && pending_[skipLines].seq <= settledSeq_) {
      skip += pending_[skipLines].len;
      ++skipLines;
    }
    if (skipLines > 0) {
      dropFrontLocked(pendingText_, skip);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(skipLines));
    }
    if (pending_.empty()) {
      recycleLocked(pendingText_);
      if (!writing_) compactLocked();
      return false;
    }
    if (!openLocked()) return true;
    // outText_ and spareLines_ are empty between flushes, so the swaps leave pendingText_ and
    // pending_ ready for new lines while these are written.
    std::swap(text, pendingText_);
    lines.swap(pending_);
    writing_ = true;
    // fileSize_ moves only after the whole text is written, so a failed write is cut back to this
    // offset and the next try starts there.
    at = fileSize_;
    fd = fd_;
  }
  int err = haveRoom(text.bytes) ? 0 : ENOSPC;
  uint64_t end = at;
  for (size_t i = 0; err == 0 && i < text.chunks.size(); ++i) {
    std::string_view c(text.chunks[i]);
    // Only the first chunk can begin with bytes already dropped from the front.
    if (i == 0) c.remove_prefix(text.head);
    size_t off = 0;
    while (off < c.size()) {
      ssize_t w = ::pwrite(fd, c.data() + off, c.size() - off, static_cast<off_t>(end + off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = w < 0 ? errno : EIO;
        break;
      }
      off += static_cast<size_t>(w);
    }
    end += off;
  }
  // A part written before the failure is cut off again: its lines are written whole later.
  if (err != 0) (void)::ftruncate(fd, static_cast<off_t>(at));
  std::lock_guard<std::mutex> lock(mu_);
  writing_ = false;
  if (err != 0) {
    // Back in front of what was added meanwhile, bounded: beyond the bound the oldest lines
    // are given up here (their values are still held in memory). Rare: rebuilt by copying.
    std::string all;
    all.reserve(text.bytes + pendingText_.bytes);
    for (Text* t : {&text, &pendingText_}) {
      for (size_t i = 0; i < t->chunks.size(); ++i) {
        all.append(std::string_view(t->chunks[i]).substr(i == 0 ? t->head : 0));
      }
    }
    // The lines taken earlier are older and go first, in the same order as their text in all; the
    // loops below find each line by adding up lengths, so the two orders must agree.
    lines.insert(lines.end(), pending_.begin(), pending_.end());
    pending_.swap(lines);
    lines.clear();
    size_t cut = 0, cutLines = 0;
    while (all.size() - cut > kMaxPendingBytes && cutLines < pending_.size()) {
      cut += pending_[cutLines++].len;
      unjournaled_++;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(cutLines));
    recycleLocked(text);
    recycleLocked(pendingText_);
    size_t off = cut;
    for (const auto& p : pending_) {
      appendLocked(pendingText_, std::string_view(all).substr(off, p.len));
      off += p.len;
    }
    // One report for a run of failures: short_ stays set until a write succeeds.
    if (!short_) {
      short_ = true;
      if (err == ENOSPC || err == EDQUOT || err == EFBIG) {
        spool_->At(dir_).RoomShort(SpoolDir::RoomUser::kJournal, err);
      } else {
        blog::ERRORF("[cache][journal] write %s: %s; tried again every second\n", path_.c_str(),
                     std::strerror(err));
      }
    }
    return true;
  }
  if (short_) {
    short_ = false;
    spool_->At(dir_).RoomBack(SpoolDir::RoomUser::kJournal);
  }
  for (const auto& p : lines) {
    fileSize_ += p.len;
    written_.push_back({p.seq, fileSize_});
  }
  recycleLocked(text);
  lines.clear();
  // A settlement that came during the write could not find these lines in written_ yet; it takes
  // effect here.
  applySettleLocked();
  compactLocked();
  return !pending_.empty();
}

// Gives back the space of settled lines. A file with nothing live is cut to its header; otherwise
// the live tail is copied to a new file that replaces the old one by rename, so path_ names a
// complete journal at every moment.
void Journal::compactLocked() {
  if (fd_ < 0 || writing_) return;
  if (settledOff_ >= fileSize_) {
    if (fileSize_ == kHeaderLen) return;
    // Cut first, then mark: a crash between leaves a mark beyond the end, which reads as
    // nothing held.
    if (::ftruncate(fd_, static_cast<off_t>(kHeaderLen)) != 0) return;
    fileSize_ = settledOff_ = kHeaderLen;
    writeHeaderLocked();
    return;
  }
  const uint64_t dead = settledOff_ - kHeaderLen;
  const uint64_t live = fileSize_ - settledOff_;
  // Copying waits until the settled part is at least as large as the live part, so a compaction
  // never copies more bytes than it frees.
  if (dead < kCompactAt || dead < live) return;
  const std::string tmp = path_ + ".tmp";
  int out = openForWrite(tmp, O_TRUNC);
  if (out < 0) return;
  int err = pwriteAll(out, header(kHeaderLen));
  std::string buf(64 << 10, '\0');
  for (uint64_t off = 0; err == 0 && off < live;) {
    ssize_t r = ::pread(fd_, buf.data(), std::min<uint64_t>(buf.size(), live - off),
                        static_cast<off_t>(settledOff_ + off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      err = r < 0 ? errno : EIO;
      break;
    }
    if (::pwrite(out, buf.data(), static_cast<size_t>(r), static_cast<off_t>(kHeaderLen + off)) !=
        r) {
      err = errno ? errno : EIO;
      break;
    }
    off += static_cast<uint64_t>(r);
  }
  if (err != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::close(out);
    ::unlink(tmp.c_str());
    return;  // the journal stays as it is, only longer
  }
  ::close(fd_);
  // The descriptor follows the file through the rename, so later writes reach the new journal.
  fd_ = out;
  // With 1000 dead bytes, a line that ended at 1530 now ends at 530. The ends must shift together
  // with fileSize_, or the next mark would point past its line.
  for (auto& w : written_) w.end -= dead;
  fileSize_ -= dead;
  settledOff_ = kHeaderLen;
}

// Turns the journals of earlier runs into spool lines and returns how many values were stored,
// including those of files that failed midway.
int64_t Journal::Recover() {
  if (!on()) return 0;
  int err = 0;
  std::vector<std::string> names = listSpoolDir(dir_, &err);
  int64_t stored = 0;
  bool kept = false;
  const SpoolSettings settings = SpoolSettings::Current();
  for (const auto& n : names) {
    const bool live = n == name_;
    // Besides the journal itself, only names such as name_.1700000000 count, the form given to
    // files set aside. A .tmp left by an interrupted compaction does not match; its lines are
    // still in the journal it was copied from.
    if (!live &&
        !(n.size() > name_.size() + 1 && n.compare(0, name_.size(), name_) == 0 &&
          n[name_.size()] == '.' && isDigits(std::string_view(n).substr(name_.size() + 1)))) {
      continue;
    }
    std::string path = dir_ + "/" + n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (live && fd_ >= 0) continue;  // this run's own journal
    }
    if (recoverFile(path, settings, &stored)) continue;
    kept = true;
    // Setting the unfinished file aside frees path_ for this run's journal and gives the rest a
    // name that a later Recover finds.
    if (live) {
      const std::string to = path + "." + std::to_string(clock_->NowUnix());
      if (::rename(path.c_str(), to.c_str()) != 0) {
        blog::ERRORF("[cache][journal] keep %s as %s: %s\n", path.c_str(), to.c_str(),
                     std::strerror(errno));
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  recoveryPending_ = kept;
  return stored;
}

bool Journal::RecoveryPending() {
  std::lock_guard<std::mutex> lock(mu_);
  return recoveryPending_;
}

// True means there is nothing to try again, which includes a file that has vanished or is not a
// regular one; false keeps the file for another pass.
bool Journal::recoverFile(const std::string& path, const SpoolSettings& settings, int64_t* stored) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting on a special
  // file before fstat can rule it out.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    blog::ERRORF("[cache][RecoverJournal] open %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    blog::ERRORF("[cache][RecoverJournal] %s is not a regular file, left alone\n", path.c_str());
    return true;
  }
  bool hasHeader = false;
  // A mark past the end settles the whole file; seeking there could fail (beyond the file
  // system's largest size) and keep the journal for ever.
  const uint64_t start =
      std::min<uint64_t>(readHeader(fd, &hasHeader), static_cast<uint64_t>(st.st_size));
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    ::close(fd);
    return false;
  }
  common::file::BufReader reader(fd, 64 << 10);
  MetricValues batch;
  std::string line;
  int64_t recovered = 0, damaged = 0;
  int readErrors = 0;
  bool failed = false;
  absl::Status why;
  auto store = [&] {
    if (batch.empty()) return true;
    auto out = spool_->At(dir_).Store(batch, settings);
    if (!out.status.ok()) {
      why = out.status;
      return false;
    }
    // The mark moves only after Store has succeeded, so a crash between the two repeats a batch
    // rather than losing it. Without a header no mark is written, as it would overwrite the first
    // lines.
    recovered += batch.size();
    batch.Clear();
    // How far this file is stored: a later try goes on from here.
    if (hasHeader) (void)pwriteAll(fd, header(start + reader.Consumed()));
    return true;
  };
  for (;;) {
    absl::Status s = common::file::ReadLine(reader, &line, kMaxSpoolLine);
    if (common::file::IsEof(s)) break;
    if (!s.ok() && s.code() != absl::StatusCode::kResourceExhausted) {
      // Read errors are counted over the whole file and not reset by a good line, so a bad disk
      // cannot keep this loop running.
      if (++readErrors >= kMaxReadErrors) {
        failed = true;
        why = s;
        break;
      }
      continue;
    }
    pj::MetricValue v;
    // An overlong line is the one read error that lands here: it counts as damaged like text that
    // does not parse or has no metric, and reading goes on behind it.
    if (!s.ok() || !pj::FromJson(line, v).ok() || v.metric().empty()) {
      ++damaged;  // the line a crash cut short
      continue;
    }
    *batch.Add() = std::move(v);
    if (batch.size() >= kReadBatch && !store()) {
      failed = true;
      break;
    }
  }
  // The last batch is usually smaller than kReadBatch and still has to be stored before the file
  // may be deleted.
  if (!failed && !store()) failed = true;
  ::close(fd);
  spool_->Statistics().UnmarshalFailedNum += damaged;
  *stored += recovered;
  if (failed) {
    {
      // Tried again every few seconds while there is no room: one line per file.
      std::lock_guard<std::mutex> lock(mu_);
      if (std::find(reported_.begin(), reported_.end(), path) != reported_.end()) return false;
      // Bounds the list of reported paths; after a clear, a file that still fails is logged once
      // more.
      if (reported_.size() >= 64) reported_.clear();
      reported_.push_back(path);
    }
    blog::ERRORF(
        "[cache][RecoverJournal] %s: %lld values turned into spool lines, the rest kept for a "
        "later try: %s\n",
        path.c_str(), static_cast<long long>(recovered), std::string(why.message()).c_str());
    return false;
  }
  ::unlink(path.c_str());
  blog::INFOF("[cache][RecoverJournal] %lld values of %s turned into spool lines, %lld damaged\n",
              static_cast<long long>(recovered), path.c_str(), static_cast<long long>(damaged));
  return true;
}

// fileBytes includes the header and settled lines not yet compacted away, so it can be large while
// heldLines, the lines written but not settled, is 0.
Journal::Snapshot Journal::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  Snapshot s;
  s.fileBytes = fd_ >= 0 ? static_cast<int64_t>(fileSize_) : 0;
  s.heldLines = static_cast<int64_t>(written_.size());
  s.pendingLines = static_cast<int64_t>(pending_.size());
  s.unjournaled = unjournaled_;
  return s;
}

}  // namespace agent::cache
