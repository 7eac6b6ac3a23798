// The re-sender: reads finished spool files back, newest first, and delivers them, with
// retries, bisection of refused batches and a pause after each delivery.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>

#include "agent/cache/batch_split.h"
#include "agent/cache/retry_policy.h"
#include "agent/cache/spool.h"
#include "agent/cache/spool_files.h"
#include "agent/config/config.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/thread/thread.h"
#include "message/proto3/orvex3/json.h"

namespace agent::cache {

namespace blog = brantle::log;
namespace pj = message::proto3::orvex3;

bool SpoolDir::sendData(MetricValues& value) {
  absl::Status s = attempts(value);
  if (s.ok()) return true;
  if (s.code() != absl::StatusCode::kInvalidArgument) return false;
  return bisect(value);
}

absl::Status SpoolDir::attempts(MetricValues& value) {
  const bool gray = gray_;
  grpc::TransferClient* transfer = spool_.transfer_;
  grpc::TransferStats& stats = grpc::TransferStatistics();
  RetryPolicy::Hooks h;
  h.attempt = [&](int i) {
    return gray ? transfer->UpdateGary(value) : transfer->Update(value, i);
  };
  h.failed = [&](int i, const absl::Status&) {
    blog::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", i,
                 gray ? "gray" : "");
  };
  // The service refuses what it received, and would refuse the same request again.
  h.final = [](const absl::Status& s) { return s.code() == absl::StatusCode::kInvalidArgument; };
  return RetryPolicy(spool_.clock_, spool_.random_)
      .Run(gray ? stats.TransferGrayRetryNum : stats.TransferRetryNum, h)
      .last;
}

struct SpoolDir::Bisection {
  int64_t accepted = 0;
  MetricValues refused;  // single values the service refused
  MetricValues rest;     // not tried: another failure cut the bisection short
  bool cut = false;
};

bool SpoolDir::bisect(MetricValues& value) {
  const bool gray = gray_;
  Bisection b;
  MetricValues work = value;  // value stays whole when nothing is accepted
  bisectPart(work, b);
  // Only a service that takes some of the batch shows that the rest is refused for what it
  // holds; one that refuses every part may be refusing anything, and nothing is given up.
  if (b.accepted == 0) return false;
  if (!b.refused.empty()) {
    spool_.stats_.DroppedNum += b.refused.size();
    std::string first = pj::LogText(b.refused[0]);
    blog::ERRORF(
        "[cache][sendData] %d values refused as invalid by the %s service while the "
        "rest of their batch was accepted, dropped; the first: %s\n",
        b.refused.size(), gray ? "gray" : "transfer", logExcerpt(first).c_str());
  }
  if (b.rest.empty()) return true;
  value.Swap(&b.rest);
  return false;
}

void SpoolDir::bisectPart(MetricValues& part, Bisection& b) {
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
      absl::Status s = gray_ ? spool_.transfer_->UpdateGary(h) : spool_.transfer_->Update(h, 1);
      if (s.ok()) {
        b.accepted += h.size();
        continue;
      }
      if (s.code() == absl::StatusCode::kInvalidArgument) {
        bisectPart(h, b);
        continue;
      }
      b.cut = true;
    }
    for (auto& v : h) b.rest.Add()->Swap(&v);
  }
}

bool SpoolDir::persistentSend(MetricValues& mvs, int64_t waitTime, const SpoolSettings& s) {
  // Any directory's scan moves LatestFileName: the gray directory's can end this too.
  while (!spool_.checkLatestFileChange(s)) {
    clock().Sleep(std::chrono::seconds(spool_.RandInt(waitTime)));
    if (sendData(mvs)) return true;
  }
  return false;
}

bool SpoolDir::Resend(const std::string& name, const SpoolSettings& s) {
  return readFile(dir_ + "/" + name, s) == ReadResult::kDelivered;
}

SpoolDir::ReadResult SpoolDir::skipUnreadable(const std::string& path, const std::string& why) {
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
  spool_.stats_.UnreadableNum++;
  blog::ERRORF("[cache][ReadThroughBuff]  br err: %s\n", why.c_str());
  return ReadResult::kSkipped;
}

SpoolDir::ReadResult SpoolDir::readFile(const std::string& path, const SpoolSettings& settings) {
  // Only a regular file is a spool file: no link is followed (one to /dev/zero never ends), a
  // FIFO must not block the thread, and a read-only file is still readable (only its delivered
  // position is then not kept).
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), O_RDWR | kFlags);
  bool marks = fd >= 0;
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM || errno == EISDIR)) {
    fd = ::open(path.c_str(), O_RDONLY | kFlags);
  }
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
  // What an earlier read delivered (before a kill, or before it gave way to newer data) is not
  // sent again: each delivered batch's lines are marked as they are acknowledged.
  uint64_t start = 0;
  if (!skipDelivered(fd, &start)) {
    start = 0;
    ::lseek(fd, 0, SEEK_SET);
  }
  uint64_t marked = start;
  common::file::BufReader reader(fd, 4096);
  const std::function<void()> markUpTo = [&] {
    const uint64_t end = start + reader.Consumed();
    if (marks && markDelivered(fd, marked, end)) marked = end;
  };
  MetricValues batch;
  std::string line;
  int readErrors = 0;
  for (;;) {
    absl::Status s = common::file::ReadLine(reader, &line, kMaxSpoolLine);
    if (common::file::IsEof(s)) break;
    if (s.code() == absl::StatusCode::kResourceExhausted) {
      spool_.stats_.UnmarshalFailedNum++;
      blog::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
                   "(line too long)", std::string(s.message()).c_str());
      continue;
    }
    if (!s.ok()) {
      blog::ERRORF("[cache][ReadThroughBuff]  read file err: %s\n",
                   std::string(s.message()).c_str());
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
    std::string why = r.ok() ? notAValue(line, v) : std::string(r.status.message());
    if (!why.empty()) {
      spool_.stats_.UnmarshalFailedNum++;
      blog::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
                   logExcerpt(line).c_str(), why.c_str());
      continue;
    }
    *batch.Add() = std::move(v);
    if (batch.size() >= kReadBatch && !deliver(batch, /*last=*/false, settings, markUpTo)) {
      ::close(fd);
      return ReadResult::kFailed;
    }
  }
  ::close(fd);
  if (!deliver(batch, /*last=*/true, settings)) return ReadResult::kFailed;
  if (::unlink(path.c_str()) != 0) {
    blog::ERRORF("[cache][ReadThroughBuff]  remove file err: %s\n",
                 pathError("remove", path, errno).c_str());
  }
  clock().Sleep(std::chrono::seconds(spool_.RandInt(kWaitTime)));
  clock().Sleep(std::chrono::milliseconds(spool_.RandInt(1000)));
  return ReadResult::kDelivered;
}

bool SpoolDir::deliver(MetricValues& batch, bool last, const SpoolSettings& s,
                       const std::function<void()>& delivered) {
  auto parts = SplitBySize(batch, spool_.stats_.DroppedNum, "[cache][ReadThroughBuff]");
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool first = sendData(parts[i]);
    if (!first && !persistentSend(parts[i], kWaitTime, s)) return false;
    // Marked before the pause, so that a kill during it does not send the batch again.
    if (i + 1 == parts.size() && delivered) delivered();
    // The pause after a delivered batch; the file's last one pauses after the delete.
    if (first && (!last || i + 1 < parts.size())) {
      clock().Sleep(std::chrono::seconds(spool_.RandInt(kWaitTime)));
    }
  }
  if (parts.empty() && delivered) delivered();
  return true;
}

void SpoolDir::ScanOnce(const SpoolSettings& s) {
  Listing files = Scan(s);
  if (!files.names.empty()) deliverFiles(files, s);
}

void SpoolDir::deliverFiles(const Listing& files, const SpoolSettings& s) {
  // By the name as listed: "0012" is not the file "12".
  for (auto it = files.names.rbegin(); it != files.names.rend(); ++it) {
    // An entry that cannot be read is passed over; a failed send ends the scan.
    if (readFile(dir_ + "/" + *it, s) == ReadResult::kFailed) break;
  }
}

namespace {

// What a directory's scan job and its re-sender thread share.
struct Resender {
  std::mutex mu;
  std::condition_variable cv;
  SpoolDir::Listing files;                // guarded by mu: handed to the re-sender
  SpoolSettings settings;                 // guarded by mu: those of the pass that listed them
  bool busy = false;                      // guarded by mu: the re-sender is delivering
  common::time::Clock::MonoPoint doneAt;  // guarded by mu: end of the last delivery
};

}  // namespace

void SpoolDir::StartResender(common::time::SecondLoop& loop) {
  {
    // Two re-senders on one directory would send each file twice, to both services.
    std::lock_guard<std::mutex> lock(spool_.dirsMu_);
    for (const auto& d : spool_.resentDirs_) {
      if (SameDir(d, dir_)) return;
    }
    spool_.resentDirs_.push_back(dir_);
  }
  auto r = std::make_shared<Resender>();
  r->doneAt = clock().Monotonic();  // the first scan comes a second after the start
  common::thread::GoOrExit("resend", [this, r] {
    for (;;) {
      Listing files;
      SpoolSettings s;
      {
        std::unique_lock<std::mutex> lock(r->mu);
        r->cv.wait(lock, [&] { return !r->files.names.empty(); });
        files = std::move(r->files);
        r->files = {};
        s = r->settings;
      }
      deliverFiles(files, s);
      std::lock_guard<std::mutex> lock(r->mu);
      r->busy = false;
      r->doneAt = clock().Monotonic();
    }
  });
  loop.Add([this, r] {
    {
      std::lock_guard<std::mutex> lock(r->mu);
      if (r->busy) return;
      // Monotonic: a wall clock set back must not stop the scans.
      if (clock().Monotonic() - r->doneAt < std::chrono::seconds(1)) return;
    }
    SpoolSettings s = SpoolSettings::Current();
    Listing files = Scan(s);
    if (files.names.empty()) return;
    {
      std::lock_guard<std::mutex> lock(r->mu);
      r->busy = true;
      r->files = std::move(files);
      r->settings = std::move(s);
    }
    r->cv.notify_one();
  });
}

}  // namespace agent::cache
