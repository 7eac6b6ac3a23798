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
  lock.unlock();
  putterCv_.notify_all();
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
      receiveQueue(QueueLen(queueLen)) {}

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
  auto [v, stillFull] = receiveQueue.Take();
  if (stillFull) {
    stats_.Dropped++;
    blog::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
    return;
  }
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    *items.Add() = std::move(v);
    n = static_cast<size_t>(items.size());
  }
  // The timer may have sent the batch since the append: an empty send would count as a
  // success for the failure detector and make a gray call with no values.
  if (static_cast<int64_t>(n) >= config::Config()->package.size) sendData(/*onlyIfNotEmpty=*/true);
}

void ReceiveData::StoreMetricValue(int64_t) {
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

void ReceiveData::startToStore(const std::string& dataFileAddr) {
  spool_->startToStore(dataFileAddr, items);
}

void ReceiveData::pause(common::time::Clock::Duration d) {
  // Short steps only while a retry pause runs, so that a stop is not held for up to 30 s.
  constexpr auto kStep = std::chrono::milliseconds(200);
  while (d > common::time::Clock::Duration::zero() && !stopping_) {
    auto step = std::min<common::time::Clock::Duration>(d, kStep);
    clock_->Sleep(step);
    d -= step;
  }
}

bool ReceiveData::attempts(bool gray) {
  auto cfg = config::Config();
  grpc::TransferStats& stats = grpc::TransferStatistics();
  std::atomic<int64_t>& retries = gray ? stats.TransferGrayRetryNum : stats.TransferRetryNum;
  for (int i = 0; i < 3; ++i) {
    if (stopping_) {
      // Stopping: the batch goes to the spool now rather than after the remaining attempts.
      if (cfg->resend.enabled) {
        startToStore(gray ? cfg->resend.datadirgray : cfg->resend.datadir);
      } else {
        stopDropped_ += items.size();
      }
      return false;
    }
    if (i == 1) {
      retries++;
      pause(std::chrono::seconds(random_->Int(5)));
    } else if (i == 2) {
      retries++;
      pause(std::chrono::seconds(random_->Int(30)));
    }
    absl::Status s = gray ? transfer_->UpdateGary(items) : transfer_->Update(items, i);
    if (s.ok()) {
      (gray ? SuccessCountGray : SuccessCount)++;
      return true;
    }
    (gray ? FailedCountGray : FailedCount)++;
    if (gray) {
      blog::ERROR("[grpc][sendData] sender to transfer gray failed, retry", i);
    } else {
      blog::ERROR("[cache][sendData] ReceiveData， sender to transfer failed, retry", i);
    }
    if (i == 2 && cfg->resend.enabled) {
      startToStore(gray ? cfg->resend.datadirgray : cfg->resend.datadir);
    }
  }
  return false;
}

void ReceiveData::sendData(bool onlyIfNotEmpty) {
  std::lock_guard<std::mutex> lock(mu_);
  if (onlyIfNotEmpty && items.empty()) return;
  // Each part is a batch of its own: its own attempts, retry pauses, gray copy, spooling and
  // place in the failure detector.
  grpc::MetricValues whole;
  whole.Swap(&items);
  for (auto& part : SplitBySize(whole, spool_->Statistics().DroppedNum, "[cache][sendData]")) {
    items.Swap(&part);
    sendBatch();
  }
}

void ReceiveData::sendBatch() {
  const int64_t startTime = clock_->NowUnix();
  ReqCount++;
  auto cfg = config::Config();
  if (stopping_) {
    // After a stop only the spool takes batches (a value the consumer held at the stop).
    if (cfg->resend.enabled) {
      startToStore(cfg->resend.datadir);
      if (!cfg->transfer.gray.empty()) startToStore(cfg->resend.datadirgray);
    } else {
      stopDropped_ += items.size();
    }
    items.Clear();
    return;
  }
  if (StartSleepTime > 0 && SleepTime > 0 && startTime - StartSleepTime < SleepTime) {
    startToStore(cfg->resend.datadir);
  } else {
    attempts(/*gray=*/false);
  }
  if (StartSleepTimeGray > 0 && SleepTimeGray > 0 &&
      startTime - StartSleepTimeGray < SleepTimeGray) {
    std::printf("===>[gray] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, "
                "sleep time: %lld\n",
                static_cast<long long>(ReqCount.load()),
                static_cast<long long>(SuccessCountGray.load()),
                static_cast<long long>(FailedCountGray.load()),
                static_cast<long long>(StartSleepTimeGray.load()),
                static_cast<long long>(SleepTimeGray.load()));
    startToStore(cfg->resend.datadirgray);
  } else if (!cfg->transfer.gray.empty()) {
    attempts(/*gray=*/true);
  }
  // Whatever happened: a batch neither delivered nor spooled is lost.
  items.Clear();
  // Under mu_: both senders evaluate, and two evaluations interleaved would reset counters
  // the other one has just judged. It does no I/O.
  evaluate(startTime);
}

void ReceiveData::evaluate(int64_t startTime) {
  if (ReqCount < 10) return;
  judge(FailedCount, SuccessCount, StartSleepTime, SleepTime, startTime);
  judge(FailedCountGray, SuccessCountGray, StartSleepTimeGray, SleepTimeGray, startTime);
  ReqCount = 0;
  SuccessCount = 0;
  FailedCount = 0;
  SuccessCountGray = 0;
  FailedCountGray = 0;
}

ReceiveData::StopCounts ReceiveData::StopAndSpool() {
  stopping_ = true;
  std::lock_guard<std::mutex> lock(mu_);  // after the send in flight, if any
  for (auto& v : receiveQueue.TakeAll()) *items.Add() = std::move(v);
  StopCounts out;
  out.dropped = stopDropped_;  // the batch a stop cut short, when not spooled
  stopDropped_ = 0;
  if (items.empty()) return out;
  auto cfg = config::Config();
  if (cfg->resend.enabled && !cfg->resend.datadir.empty()) {
    startToStore(cfg->resend.datadir);
    if (!cfg->transfer.gray.empty()) startToStore(cfg->resend.datadirgray);
    out.spooled += items.size();
  } else {
    out.dropped += items.size();
  }
  items.Clear();
  return out;
}

ReceiveData* ReceiveDataCache() { return cacheInstance.load(); }
void SetReceiveDataCache(ReceiveData* r) { cacheInstance.store(r); }

}  // namespace agent::cache
