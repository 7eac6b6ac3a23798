#include "agent/cache/queue.h"

#include <cstdio>

#include "agent/cache/batch_split.h"
#include "agent/config/config.h"
#include "brantle/log/log.h"
#include "common/thread/thread.h"
#include "common/time/saturate.h"
#include "common/time/ticker.h"

namespace agent::cache {
namespace {

namespace blog = brantle::log;

std::atomic<ReceiveData*> cacheInstance{nullptr};

int64_t nextPause(int64_t current) {
  if (current == 0) return 30;
  if (current == 30) return 60;
  if (current == 60) return 120;
  return 300;
}

// One service's evaluation: a pause starts when every attempt since the last evaluation
// failed, and is cleared when anything succeeded.
void judge(std::atomic<int64_t>& failed, std::atomic<int64_t>& success,
           std::atomic<int64_t>& startSleep, std::atomic<int64_t>& sleep, int64_t startTime) {
  int64_t f = failed.load();
  if (f <= 0 || !(sleep.load() < startTime - startSleep.load())) return;
  int64_t q = f / (f + success.load());
  if (q < 1) {
    startSleep.store(0);
    sleep.store(0);
  } else {
    startSleep.store(startTime);
    sleep.store(nextPause(sleep.load()));
  }
}

}  // namespace

QueueSnapshot QueueStats::Snapshot() const {
  QueueSnapshot s;
  s.Dropped = Dropped.load();
  s.ReqCount = ReqCount.load();
  s.SuccessCount = SuccessCount.load();
  s.FailedCount = FailedCount.load();
  s.SuccessCountGray = SuccessCountGray.load();
  s.FailedCountGray = FailedCountGray.load();
  s.StartSleepTime = StartSleepTime.load();
  s.SleepTime = SleepTime.load();
  s.StartSleepTimeGray = StartSleepTimeGray.load();
  s.SleepTimeGray = SleepTimeGray.load();
  return s;
}

int64_t PackageFrequency(int64_t configured) {
  return config::ReaderDefault("package.frequency", configured, 1, kDefaultPackageFrequency);
}

int64_t QueueLen(int64_t configured) {
  return config::ReaderDefault("package.queuelen", configured, 0, kDefaultQueueLen);
}

void BoundedQueue::Put(MetricValue v) {
  std::unique_lock<std::mutex> lock(mu_);
  if (buf_.size() < cap_ && waiting_.empty()) {
    buf_.push_back(std::move(v));
    lock.unlock();
    takerCv_.notify_one();
    return;
  }
  Waiter w{&v};
  waiting_.push_back(&w);
  takerCv_.notify_one();
  putterCv_.wait(lock, [&] { return w.taken; });
}

std::pair<MetricValue, bool> BoundedQueue::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  takerCv_.wait(lock, [&] { return !buf_.empty() || !waiting_.empty(); });
  auto out = takeLocked();
  lock.unlock();
  putterCv_.notify_all();
  return out;
}

std::optional<std::pair<MetricValue, bool>> BoundedQueue::TryTake() {
  std::unique_lock<std::mutex> lock(mu_);
  if (buf_.empty() && waiting_.empty()) return std::nullopt;
  auto out = takeLocked();
  lock.unlock();
  putterCv_.notify_all();
  return out;
}

void BoundedQueue::WaitForValue() {
  std::unique_lock<std::mutex> lock(mu_);
  takerCv_.wait(lock, [&] { return !buf_.empty() || !waiting_.empty(); });
}

size_t BoundedQueue::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_.size() + waiting_.size();
}

void BoundedQueue::CopyRange(size_t from, size_t to, grpc::MetricValues* out) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = from; i < to && i < buf_.size(); ++i) *out->Add() = buf_[i];
  for (size_t i = std::max(from, buf_.size()); i < to && i - buf_.size() < waiting_.size(); ++i) {
    *out->Add() = *waiting_[i - buf_.size()]->value;
  }
}

std::pair<MetricValue, bool> BoundedQueue::takeLocked() {
  MetricValue out;
  if (!buf_.empty()) {
    out = std::move(buf_.front());
    buf_.pop_front();
    if (!waiting_.empty()) {
      Waiter* w = waiting_.front();
      waiting_.pop_front();
      buf_.push_back(std::move(*w->value));
      w->taken = true;
    }
  } else {
    Waiter* w = waiting_.front();
    waiting_.pop_front();
    out = std::move(*w->value);
    w->taken = true;
  }
  bool stillFull = buf_.size() >= cap_;
  return {std::move(out), stillFull};
}

std::vector<MetricValue> BoundedQueue::TakeAll() {
  std::vector<MetricValue> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& v : buf_) out.push_back(std::move(v));
    buf_.clear();
    for (Waiter* w : waiting_) {
      out.push_back(std::move(*w->value));
      w->taken = true;
    }
    waiting_.clear();
  }
  putterCv_.notify_all();
  return out;
}

size_t BoundedQueue::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_.size();
}

size_t BoundedQueue::Waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_.size();
}

ReceiveData::ReceiveData(int64_t queueLen, QueueDeps deps)
    : clock_(deps.clock ? deps.clock : &common::time::SystemClock()),
      random_(deps.random ? deps.random : &common::random::DefaultRandom()),
      spool_(deps.spool ? deps.spool : &GlobalSpool()),
      transfer_(deps.transfer ? deps.transfer : &grpc::DefaultTransferClient()),
      receiveQueue(QueueLen(queueLen)) {
  // Fixed at start, like the re-senders' directories: a journal must be found where it was
  // written. A gray spool in the main directory is never written (Spool::StoreFor), so it needs
  // no journal either.
  auto cfg = config::Config();
  if (!cfg->resend.datadir.empty()) {
    journals_[0].Init(spool_, cfg->resend.datadir + "/" + kJournalName);
  }
  if (!cfg->resend.datadirgray.empty() && !SameDir(cfg->resend.datadir, cfg->resend.datadirgray)) {
    journals_[1].Init(spool_, cfg->resend.datadirgray + "/" + kGrayJournalName);
  }
}

void ReceiveData::AddData(MetricValue item) { receiveQueue.Put(std::move(item)); }

void ReceiveData::appendData(MetricValue v) {
  std::lock_guard<std::mutex> lock(mu_);
  *items.Add() = std::move(v);
}

size_t ReceiveData::BatchSize() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(items.size());
}

void ReceiveData::ConsumeOne() {
  // Values are taken only under mu_: waiting for mu_ with a value in hand would put it out of
  // the journals' sight. The queue is waited on without mu_ (a send must not wait for values).
  std::unique_lock<std::mutex> lock(mu_);
  auto taken = receiveQueue.TryTake();
  while (!taken) {
    lock.unlock();
    receiveQueue.WaitForValue();
    lock.lock();
    taken = receiveQueue.TryTake();  // nothing when a stop took everything meanwhile
  }
  auto& [v, stillFull] = *taken;
  if (stillFull) {
    stats_.Dropped++;
    valueGone(static_cast<size_t>(items.size()));
    blog::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
    return;
  }
  *items.Add() = std::move(v);
  if (items.size() >= config::Config()->package.size) sendLocked(/*onlyIfNotEmpty=*/true);
}

void ReceiveData::RecoverJournals() {
  std::lock_guard<std::mutex> lock(mu_);
  auto cfg = config::Config();
  const std::string dirs[2] = {cfg->resend.datadir, cfg->resend.datadirgray};
  for (int svc = 0; svc < 2; ++svc) {
    if (journals_[svc].on()) spool_->RecoverJournal(dirs[svc], journals_[svc].path());
  }
}

void ReceiveData::StoreMetricValue(int64_t) {
  RecoverJournals();
  common::thread::GoOrExit("queue-consumer", [this] {
    clock_->Sleep(std::chrono::seconds(random_->Int(10)));
    std::printf("[cache][PackageDataTimer] start consumer data.\n");
    std::fflush(stdout);
    for (;;) ConsumeOne();
  });
}

void ReceiveData::PackageDataTimer(int64_t interval) {
  // The grid starts now, not when the thread first runs.
  common::time::Ticker ticker(*clock_, common::time::SaturatingSeconds(PackageFrequency(interval)));
  common::thread::GoOrExit("queue-timer", [this, ticker]() mutable {
    for (;;) {
      ticker.Wait();
      sendData(/*onlyIfNotEmpty=*/true);
    }
  });
}

void ReceiveData::startToStore(bool gray) { spool_->StoreFor(gray, current()); }

void ReceiveData::pause(common::time::Clock::Duration d) {
  // Short steps only while a retry pause runs, so that a stop is not held for up to 30 s and
  // the values arriving meanwhile reach the journals.
  constexpr auto kStep = std::chrono::milliseconds(200);
  while (d > common::time::Clock::Duration::zero() && !stopping_) {
    auto step = std::min<common::time::Clock::Duration>(d, kStep);
    clock_->Sleep(step);
    d -= step;
    catchUp();
  }
}

bool ReceiveData::attempts(bool gray) {
  const int svc = gray ? 1 : 0;
  auto cfg = config::Config();
  grpc::TransferStats& stats = grpc::TransferStatistics();
  std::atomic<int64_t>& retries = gray ? stats.TransferGrayRetryNum : stats.TransferRetryNum;
  for (int i = 0; i < 3; ++i) {
    if (stopping_) {
      // Stopping: the batch goes to the spool now rather than after the remaining attempts.
      if (cfg->resend.enabled) {
        startToStore(gray);
      } else {
        stopDropped_ += current().size();
      }
      settle(svc);
      return false;
    }
    if (i == 1) {
      retries++;
      pause(std::chrono::seconds(random_->Int(5)));
    } else if (i == 2) {
      retries++;
      pause(std::chrono::seconds(random_->Int(30)));
    }
    catchUp();
    absl::Status s = gray ? transfer_->UpdateGary(current()) : transfer_->Update(current(), i);
    attemptResult(svc, s.ok());
    if (s.ok()) {
      (gray ? stats_.SuccessCountGray : stats_.SuccessCount)++;
      settle(svc);
      return true;
    }
    (gray ? stats_.FailedCountGray : stats_.FailedCount)++;
    if (gray) {
      blog::ERROR("[grpc][sendData] sender to transfer gray failed, retry", i);
    } else {
      blog::ERROR("[cache][sendData] ReceiveData， sender to transfer failed, retry", i);
    }
    if (i == 2) {
      if (cfg->resend.enabled) startToStore(gray);
      settle(svc);
    }
  }
  return false;
}

void ReceiveData::sendData(bool onlyIfNotEmpty) {
  std::lock_guard<std::mutex> lock(mu_);
  sendLocked(onlyIfNotEmpty);
}

void ReceiveData::sendLocked(bool onlyIfNotEmpty) {
  if (onlyIfNotEmpty && items.empty()) return;
  // Each part is a batch of its own: its own attempts, retry pauses, gray copy, spooling and
  // place in the failure detector.
  grpc::MetricValues whole;
  whole.Swap(&items);
  std::atomic<int64_t>& dropped = spool_->Statistics().DroppedNum;
  const int64_t droppedBefore = dropped.load();
  parts_ = SplitBySize(whole, dropped, "[cache][sendData]");
  if (dropped.load() != droppedBefore) valueGone(0);
  for (partAt_ = 0; partAt_ < parts_.size(); ++partAt_) {
    settled_[0] = settled_[1] = false;
    sendBatch();
  }
  parts_.clear();
  partAt_ = 0;
}

void ReceiveData::sendBatch() {
  const int64_t startTime = clock_->NowUnix();
  stats_.ReqCount++;
  auto cfg = config::Config();
  if (stopping_) {
    // After a stop only the spool takes batches (a value the consumer held at the stop).
    if (cfg->resend.enabled) {
      startToStore(/*gray=*/false);
      if (!cfg->transfer.gray.empty()) startToStore(/*gray=*/true);
    } else {
      stopDropped_ += current().size();
    }
    settle(0);
    settle(1);
    current().Clear();
    return;
  }
  if (stats_.StartSleepTime > 0 && stats_.SleepTime > 0 &&
      startTime - stats_.StartSleepTime < stats_.SleepTime) {
    startToStore(/*gray=*/false);
    settle(0);
  } else {
    attempts(/*gray=*/false);
  }
  if (stats_.StartSleepTimeGray > 0 && stats_.SleepTimeGray > 0 &&
      startTime - stats_.StartSleepTimeGray < stats_.SleepTimeGray) {
    std::printf(
        "===>[gray] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, "
        "sleep time: %lld\n",
        static_cast<long long>(stats_.ReqCount.load()),
        static_cast<long long>(stats_.SuccessCountGray.load()),
        static_cast<long long>(stats_.FailedCountGray.load()),
        static_cast<long long>(stats_.StartSleepTimeGray.load()),
        static_cast<long long>(stats_.SleepTimeGray.load()));
    startToStore(/*gray=*/true);
    settle(1);
  } else if (!cfg->transfer.gray.empty()) {
    attempts(/*gray=*/true);
  } else {
    settle(1);
  }
  // Whatever happened: a batch neither delivered nor spooled is lost.
  current().Clear();
  // Under mu_: both senders evaluate, and two evaluations interleaved would reset counters
  // the other one has just judged. It does no I/O.
  evaluate(startTime);
}

size_t ReceiveData::pendingSize(int svc) {
  size_t n = 0;
  if (partAt_ < parts_.size()) {
    if (!settled_[svc]) n += static_cast<size_t>(parts_[partAt_].size());
    for (size_t j = partAt_ + 1; j < parts_.size(); ++j) n += static_cast<size_t>(parts_[j].size());
  }
  return n + static_cast<size_t>(items.size()) + receiveQueue.Pending();
}

grpc::MetricValues ReceiveData::pending(int svc, size_t from, size_t to) {
  grpc::MetricValues out;
  size_t at = 0;  // position of the segment's first value among those held
  auto copy = [&](const grpc::MetricValues& seg) {
    const size_t n = static_cast<size_t>(seg.size());
    for (size_t k = from > at ? from - at : 0; k < n && at + k < to; ++k) {
      *out.Add() = seg[static_cast<int>(k)];
    }
    at += n;
  };
  if (partAt_ < parts_.size()) {
    if (!settled_[svc]) copy(parts_[partAt_]);
    for (size_t j = partAt_ + 1; j < parts_.size(); ++j) copy(parts_[j]);
  }
  copy(items);
  if (at < to) receiveQueue.CopyRange(from > at ? from - at : 0, to - at, &out);
  return out;
}

bool ReceiveData::journaling(int svc, const config::GlobalConfig& cfg) const {
  return journals_[svc].on() && cfg.resend.enabled && (svc == 0 || !cfg.transfer.gray.empty());
}

void ReceiveData::catchUp() {
  if (!outage_) return;
  auto cfg = config::Config();
  for (int svc = 0; svc < 2; ++svc) {
    if (!journaling(svc, *cfg)) continue;
    Journal& j = journals_[svc];
    const size_t held = pendingSize(svc);
    if (!j.exact()) {
      j.Rewrite(pending(svc, 0, held));
    } else if (j.lines() < held) {
      j.Append(pending(svc, j.lines(), held));
    }
  }
}

void ReceiveData::settle(int svc) {
  settled_[svc] = true;
  Journal& j = journals_[svc];
  if (j.empty()) return;
  // The settled part leads the journal. During an outage everything held stays on disk; once
  // the services answer, only what was journaled before (the rest is sent within a period).
  const size_t n = partAt_ < parts_.size() ? static_cast<size_t>(current().size()) : 0;
  const size_t held = pendingSize(svc);
  size_t keep = outage_ ? held : (j.lines() > n ? j.lines() - n : 0);
  j.Rewrite(pending(svc, 0, std::min(keep, held)));
}

void ReceiveData::valueGone(size_t position) {
  // The journal may hold the value: its lines no longer match what is held.
  for (auto& j : journals_) {
    if (j.lines() > position) j.MarkInexact();
  }
}

void ReceiveData::attemptResult(int svc, bool ok) {
  failing_[svc] = !ok;
  const bool was = outage_;
  outage_ = failing_[0] || failing_[1];
  // The values held when the outage is noticed go to disk at once.
  if (outage_ && !was) catchUp();
}

void ReceiveData::evaluate(int64_t startTime) {
  if (stats_.ReqCount < 10) return;
  judge(stats_.FailedCount, stats_.SuccessCount, stats_.StartSleepTime, stats_.SleepTime,
        startTime);
  judge(stats_.FailedCountGray, stats_.SuccessCountGray, stats_.StartSleepTimeGray,
        stats_.SleepTimeGray, startTime);
  stats_.ReqCount = 0;
  stats_.SuccessCount = 0;
  stats_.FailedCount = 0;
  stats_.SuccessCountGray = 0;
  stats_.FailedCountGray = 0;
}

ReceiveData::StopCounts ReceiveData::StopAndSpool() {
  stopping_ = true;
  std::lock_guard<std::mutex> lock(mu_);  // after the send in flight, if any
  for (auto& v : receiveQueue.TakeAll()) *items.Add() = std::move(v);
  StopCounts out;
  out.dropped = stopDropped_;  // the batch a stop cut short, when not spooled
  stopDropped_ = 0;
  if (!items.empty()) {
    auto cfg = config::Config();
    if (cfg->resend.enabled && !cfg->resend.datadir.empty()) {
      spool_->StoreFor(/*gray=*/false, items);
      if (!cfg->transfer.gray.empty()) spool_->StoreFor(/*gray=*/true, items);
      out.spooled += items.size();
    } else {
      out.dropped += items.size();
    }
    items.Clear();
  }
  // Everything held is spooled or given up.
  for (auto& j : journals_) {
    if (!j.empty()) j.Rewrite({});
  }
  return out;
}

ReceiveData* ReceiveDataCache() { return cacheInstance.load(); }
void SetReceiveDataCache(ReceiveData* r) { cacheInstance.store(r); }

}  // namespace agent::cache
