#include "agent/cache/queue.h"

#include <cstdio>
#include <cstring>

#include "agent/cache/batch_split.h"
#include "agent/cache/journal_line.h"
#include "brantle/log/log.h"
#include "common/systemd/watchdog.h"
#include "common/thread/thread.h"
#include "common/time/saturate.h"
#include "common/time/ticker.h"
#include "message/proto3/orvex3/json.h"

namespace agent::cache {
namespace {

namespace blog = brantle::log;

std::atomic<ReceiveData*> cacheInstance{nullptr};

// What a lane holds while the spool has no room, at least: beyond it the oldest are given up.
constexpr size_t kMinHeld = 10000;
// While a directory has no room, what a lane holds is offered to it at most this often.
constexpr auto kHeldRetry = std::chrono::seconds(10);
// The consumer takes up to this many values under one hold of the queue's lock.
constexpr size_t kConsumeBunch = 64;
// A producer thread keeps its journal line buffer up to this size.
constexpr size_t kKeptLineBytes = 4096;
// A sent batch's messages are kept for the next batch's values up to this size.
constexpr size_t kReusedBatchBytes = 512 * 1024;
// Kept journals are tried again this often (in flush passes of a second while one waits).
constexpr int kRecoveryEvery = 10;
// The longest the consumer or the timer may go without progress outside the waits they declare
// (a send's calls and pauses are such waits): spooling a batch to a slow disk fits well within.
constexpr auto kWatchBound = std::chrono::minutes(2);

}  // namespace

QueueSnapshot QueueStats::Snapshot() const {
  QueueSnapshot s;
  s.Dropped = Dropped.load();
  s.GivenUp = GivenUp.load();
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

namespace {

// A queued value: the four text lengths, the three numbers, then the texts, in the host's byte
// order (the bytes never leave the process). The message's own wire form would do, but its
// parser refuses text that is not valid UTF-8, which the sender repairs later and which must
// reach it as it came.
struct EncodedHead {
  uint32_t metric, endpoint, tags, metricType;
  double value;
  int64_t timestamp, frequency;
};

}  // namespace

std::string* BoundedQueue::encode(const MetricValue& v) {
  thread_local std::string buf;
  const std::string* texts[] = {&v.metric(), &v.endpoint(), &v.tags(), &v.metrictype()};
  size_t total = sizeof(EncodedHead);
  for (const std::string* t : texts) total += t->size();
  if (total > UINT32_MAX) return nullptr;
  EncodedHead head{static_cast<uint32_t>(texts[0]->size()),
                   static_cast<uint32_t>(texts[1]->size()),
                   static_cast<uint32_t>(texts[2]->size()),
                   static_cast<uint32_t>(texts[3]->size()),
                   v.value(),
                   v.timestamp(),
                   v.frequency()};
  buf.resize(total);
  char* at = buf.data();
  std::memcpy(at, &head, sizeof(head));
  at += sizeof(head);
  for (const std::string* t : texts) {
    if (t->empty()) continue;
    std::memcpy(at, t->data(), t->size());
    at += t->size();
  }
  return &buf;
}

bool BoundedQueue::Decode(const Taken& t, MetricValue& v) {
  EncodedHead head;
  if (t.bytes.size() < sizeof(head)) return false;
  std::memcpy(&head, t.bytes.data(), sizeof(head));
  std::string_view rest = t.bytes.substr(sizeof(head));
  const uint32_t sizes[] = {head.metric, head.endpoint, head.tags, head.metricType};
  if (uint64_t{sizes[0]} + sizes[1] + sizes[2] + sizes[3] != rest.size()) return false;
  // Assigned into the strings v already has: a cleared message of a sent batch keeps its
  // storage for the next value.
  std::string* texts[] = {v.mutable_metric(), v.mutable_endpoint(), v.mutable_tags(),
                          v.mutable_metrictype()};
  for (size_t i = 0; i < 4; ++i) {
    texts[i]->assign(rest.data(), sizes[i]);
    rest.remove_prefix(sizes[i]);
  }
  v.set_value(head.value);
  v.set_timestamp(head.timestamp);
  v.set_frequency(head.frequency);
  return true;
}

void BoundedQueue::pushLocked(uint64_t seq, std::string_view bytes, bool validText) {
  slots_.push_back({seq, static_cast<uint32_t>(bytes.size()), validText});
  while (!bytes.empty()) {
    if (chunks_.empty() || writeAt_ == kChunk) {
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunk));
      writeAt_ = 0;
    }
    const size_t n = std::min(bytes.size(), kChunk - writeAt_);
    std::memcpy(chunks_.back().get() + writeAt_, bytes.data(), n);
    writeAt_ += n;
    bytes.remove_prefix(n);
  }
}

void BoundedQueue::readLocked(size_t n, std::string& buf) {
  while (n > 0) {
    const size_t end = chunks_.size() == 1 ? writeAt_ : kChunk;
    const size_t k = std::min(n, end - readAt_);
    buf.append(chunks_.front().get() + readAt_, k);
    readAt_ += k;
    n -= k;
    if (readAt_ == kChunk) {
      chunks_.pop_front();
      readAt_ = 0;
    }
  }
  if (slots_.empty()) {
    // Empty: the one chunk left (if any) is written from its start again, so that a slow flow
    // keeps touching the same few pages.
    while (chunks_.size() > 1) chunks_.pop_back();
    readAt_ = writeAt_ = 0;
  }
}

BoundedQueue::Taken BoundedQueue::takeLocked(std::string& buf) {
  Taken out;
  if (!slots_.empty()) {
    const Slot s = slots_.front();
    slots_.pop_front();
    out.seq = s.seq;
    out.size = s.size;
    out.validText = s.validText;
    readLocked(s.size, buf);
    if (!waiting_.empty()) {
      Waiter* w = waiting_.front();
      waiting_.pop_front();
      pushLocked(w->seq, *w->bytes, w->validText);
      w->taken = true;
    }
  } else {
    Waiter* w = waiting_.front();
    waiting_.pop_front();
    out.seq = w->seq;
    out.size = w->bytes->size();
    out.validText = w->validText;
    buf.append(*w->bytes);
    w->taken = true;
  }
  out.stillFull = slots_.size() >= cap_;
  return out;
}

void BoundedQueue::setViews(std::vector<Taken>& out, const std::string& buf) {
  size_t at = 0;
  for (auto& t : out) {
    t.bytes = std::string_view(buf).substr(at, t.size);
    at += t.size;
  }
}

size_t BoundedQueue::TakeSome(size_t most, std::vector<Taken>& out, std::string& buf) {
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (; n < most && (!slots_.empty() || !waiting_.empty()); ++n) {
      out.push_back(takeLocked(buf));
    }
  }
  if (n > 0) putterCv_.notify_all();
  setViews(out, buf);
  return n;
}

void BoundedQueue::WaitForValue() {
  std::unique_lock<std::mutex> lock(mu_);
  takerCv_.wait(lock, [&] { return !slots_.empty() || !waiting_.empty(); });
}

size_t BoundedQueue::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return slots_.size() + waiting_.size();
}

void BoundedQueue::TakeAll(std::vector<Taken>& out, std::string& buf) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!slots_.empty() || !waiting_.empty()) {
      out.push_back(takeLocked(buf));
      out.back().stillFull = false;
    }
  }
  putterCv_.notify_all();
  setViews(out, buf);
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
      policy_(clock_, random_),
      receiveQueue(QueueLen(queueLen)),
      lanes_{{false, FailureDetector(stats_.SuccessCount, stats_.FailedCount, stats_.StartSleepTime,
                                     stats_.SleepTime)},
             {true, FailureDetector(stats_.SuccessCountGray, stats_.FailedCountGray,
                                    stats_.StartSleepTimeGray, stats_.SleepTimeGray)}} {
  // Fixed at start, like the re-senders' directories: a journal must be found where it was
  // written. A gray spool in the main directory is never written (Spool::TryStoreFor), so it
  // needs no journal either.
  auto cfg = config::Config();
  if (!cfg->resend.enabled) return;
  if (!cfg->resend.datadir.empty()) {
    lanes_[0].journal.Init(spool_, clock_, cfg->resend.datadir, kJournalName);
  }
  if (!cfg->transfer.gray.empty() && !cfg->resend.datadirgray.empty() &&
      !SameDir(cfg->resend.datadir, cfg->resend.datadirgray)) {
    lanes_[1].journal.Init(spool_, clock_, cfg->resend.datadirgray, kGrayJournalName);
  }
}

void ReceiveData::AddData(MetricValue item) {
  const bool j0 = lanes_[0].journal.on(), j1 = lanes_[1].journal.on();
  if (!j0 && !j1) {
    if (!receiveQueue.Put(item)) tooLarge(item);
    return;
  }
  // Encoded before the queue's lock is taken, into the producer's own buffer (the journal
  // copies the line); a value with no JSON form (NaN) cannot be spooled either, and is not
  // journaled.
  thread_local std::string line;
  line.clear();
  bool validText = false;
  const bool encoded = AppendValueJson(item, line, &validText);
  line.push_back('\n');
  bool burst = false;
  const bool queued = receiveQueue.Put(
      item,
      [&](uint64_t seq) {
        if (!encoded) return;
        if (j0) burst |= lanes_[0].journal.Add(seq, line);
        if (j1) burst |= lanes_[1].journal.Add(seq, line);
      },
      validText);
  // A huge value's buffer is not kept for ever by a producer thread.
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
  if (!queued) {
    tooLarge(item);
    return;
  }
  if (!encoded) return;
  bool wake = !dirty_.load(std::memory_order_relaxed) && !dirty_.exchange(true);
  if (burst && !eager_.load(std::memory_order_relaxed) && !eager_.exchange(true)) wake = true;
  if (wake) {
    std::lock_guard<std::mutex> lock(flushMu_);
    flushCv_.notify_one();
  }
}

void ReceiveData::tooLarge(const MetricValue& item) {
  stats_.GivenUp++;
  blog::ERRORF("[cache][AddData] value of %zu bytes dropped: too large to queue (metric: %s)\n",
               item.ByteSizeLong(), item.metric().substr(0, 128).c_str());
}

void ReceiveData::appendData(MetricValue v) {
  std::lock_guard<std::mutex> lock(mu_);
  uncheckedText_ = true;
  *items.Add() = std::move(v);
}

size_t ReceiveData::BatchSize() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(items.size());
}

ReceiveData::LaneSnapshot ReceiveData::Lane(bool gray) {
  LaneState& lane = lanes_[gray ? 1 : 0];
  LaneSnapshot s;
  s.journaled = lane.journal.on();
  s.journal = lane.journal.Stats();
  s.held = lane.heldCount.load();
  return s;
}

void ReceiveData::ConsumeOne() { consume(1); }

void ReceiveData::consume(size_t most) {
  // Values are taken only under mu_, so that a send never runs between a take and its append:
  // the batch cut by a send then always ends with the last value taken.
  // Waits for a value or for the timer's send are waits for work or for another watched
  // thread: they never make this one look hung.
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  {
    common::systemd::UnboundedWait w;
    lock.lock();
  }
  // A batch reads the configuration once, when its first value is taken.
  auto room = [&] {
    if (items.empty() || !batchCfg_) batchCfg_ = config::Config();
    const int64_t size = batchCfg_->package.size, have = items.size();
    return std::min<size_t>(most, size > have ? static_cast<size_t>(size - have) : 1);
  };
  takenBuf_.clear();
  takenBytes_.clear();
  while (receiveQueue.TakeSome(room(), takenBuf_, takenBytes_) == 0) {
    lock.unlock();
    {
      common::systemd::UnboundedWait w;
      receiveQueue.WaitForValue();
      lock.lock();
    }
    // Nothing is taken when a stop took everything meanwhile.
  }
  for (auto& t : takenBuf_) {
    if (itemsFirst_ == 0) itemsFirst_ = t.seq;
    taken_ = t.seq;
    if (t.stillFull) {
      stats_.Dropped++;
      blog::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
      continue;
    }
    if (!t.validText) uncheckedText_ = true;
    appendTaken(t);
  }
  takenBuf_.clear();
  if (takenBytes_.capacity() > kKeptLineBytes * 16) std::string().swap(takenBytes_);
  if (items.size() >= batchCfg_->package.size) {
    const auto cfg = batchCfg_;
    sendLocked(*cfg, /*onlyIfNotEmpty=*/true);
  }
}

void ReceiveData::appendTaken(const BoundedQueue::Taken& t) {
  // Into a message a sent batch left for reuse when there is one: no allocation.
  if (BoundedQueue::Decode(t, *items.Add())) return;
  // The queue wrote these bytes itself: only a fault in it gets here.
  items.RemoveLast();
  stats_.GivenUp++;
  blog::ERRORF("[cache][StoreMetricValue] queued value %llu unreadable: dropped\n",
               static_cast<unsigned long long>(t.seq));
}

void ReceiveData::RecoverJournals() {
  for (auto& lane : lanes_) lane.journal.Recover();
}

bool ReceiveData::FlushJournals() {
  bool left = false;
  for (auto& lane : lanes_) {
    if (!lane.journal.on()) continue;
    left |= lane.journal.Flush();
    left |= lane.journal.RecoveryPending();
  }
  return left;
}

void ReceiveData::StoreMetricValue(int64_t) {
  RecoverJournals();
  if (lanes_[0].journal.on() || lanes_[1].journal.on()) {
    common::thread::GoOrExit("journal", [this] {
      int passes = 0;
      bool retry = false;
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(flushMu_);
          auto due = [&] { return dirty_.load(); };
          // While something waits for room, a pass a second; else only when values came.
          if (retry) {
            flushCv_.wait_for(lock, std::chrono::seconds(1), due);
          } else {
            flushCv_.wait(lock, due);
          }
        }
        {
          // Group commit: what the collection cycles add meanwhile goes in the same write; a
          // burst is written at once, unless the last pass could not write (no spin while the
          // disk is full). Real time, whatever the queue's clock: the delay only groups writes.
          std::unique_lock<std::mutex> lock(flushMu_);
          flushCv_.wait_for(lock, Journal::kFlushDelay, [&] { return !retry && eager_.load(); });
        }
        eager_ = false;
        dirty_ = false;
        retry = FlushJournals();
        if (retry && ++passes % kRecoveryEvery == 0) {
          for (auto& lane : lanes_) {
            if (lane.journal.RecoveryPending()) lane.journal.Recover();
          }
        }
      }
    });
  }
  common::thread::GoOrExit("queue-consumer", [this] {
    common::systemd::WatchedThread watch("queue-consumer", kWatchBound);
    clock_->Sleep(std::chrono::seconds(random_->Int(10)));
    std::printf("[cache][PackageDataTimer] start consumer data.\n");
    std::fflush(stdout);
    for (;;) consume(kConsumeBunch);
  });
}

void ReceiveData::PackageDataTimer(int64_t interval) {
  // The grid starts now, not when the thread first runs.
  common::time::Ticker ticker(*clock_, common::time::SaturatingSeconds(PackageFrequency(interval)));
  common::thread::GoOrExit("queue-timer", [this, ticker]() mutable {
    common::systemd::WatchedThread watch("queue-timer", kWatchBound);
    for (;;) {
      ticker.Wait();
      sendData(/*onlyIfNotEmpty=*/true);
    }
  });
}

void ReceiveData::pause(common::time::Clock::Duration d) {
  // Short steps, so that a stop is not held for up to 30 s.
  constexpr auto kStep = std::chrono::milliseconds(200);
  while (d > common::time::Clock::Duration::zero() && !stopping_) {
    auto step = std::min<common::time::Clock::Duration>(d, kStep);
    clock_->Sleep(step);
    d -= step;
  }
}

void ReceiveData::sendData(bool onlyIfNotEmpty) {
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  {
    common::systemd::UnboundedWait w;  // the consumer's send, which is watched on its own
    lock.lock();
  }
  auto cfg = config::Config();
  sendLocked(*cfg, onlyIfNotEmpty);
}

void ReceiveData::sendLocked(const Cfg& cfg, bool onlyIfNotEmpty) {
  for (auto& lane : lanes_) {
    if (!lane.held.empty()) retryHeld(cfg, lane);
  }
  const uint64_t first = itemsFirst_, last = taken_;
  if (onlyIfNotEmpty && items.empty()) {
    // Values dropped since the last send are settled with nothing to send.
    for (auto& lane : lanes_) settle(lane, last);
    return;
  }
  itemsFirst_ = 0;
  batchCfg_.reset();
  // Each part is a batch of its own: its own attempts, retry pauses, gray copy, spooling and
  // place in the failure detector.
  grpc::MetricValues whole;
  whole.Swap(&items);
  const bool validText = !uncheckedText_;
  uncheckedText_ = false;
  auto parts = SplitBySize(whole, spool_->Statistics().DroppedNum, "[cache][sendData]",
                           grpc::kMaxRequestBytes, validText);
  for (auto& part : parts) sendBatch(cfg, part, first);
  for (auto& lane : lanes_) settle(lane, last);
  if (parts.size() == 1) reuse(parts[0]);
}

void ReceiveData::reuse(grpc::MetricValues& sent) {
  // Bounded: a batch that carried large values gives its memory back.
  size_t bytes = 0;
  for (const auto& v : sent) {
    bytes += sizeof(v) + v.metric().capacity() + v.endpoint().capacity() + v.tags().capacity() +
             v.metrictype().capacity();
  }
  if (!items.empty() || bytes > kReusedBatchBytes) return;
  sent.Clear();
  items.Swap(&sent);
}

void ReceiveData::settle(LaneState& lane, uint64_t through) {
  lane.heldCount = lane.held.size();
  if (!lane.journal.on()) return;
  if (lane.held.empty()) {
    lane.journal.SettleThrough(through);
  } else if (lane.heldFloor > 1) {
    lane.journal.SettleThrough(lane.heldFloor - 1);
  }
}

void ReceiveData::sendBatch(const Cfg& cfg, grpc::MetricValues& part, uint64_t firstSeq) {
  const int64_t startTime = clock_->NowUnix();
  stats_.ReqCount++;
  for (auto& lane : lanes_) sendLane(cfg, lane, part, firstSeq, startTime);
  // Under mu_: both senders evaluate, and two evaluations interleaved would reset counters
  // the other one has just judged. It does no I/O.
  evaluate(startTime);
}

void ReceiveData::sendLane(const Cfg& cfg, LaneState& lane, grpc::MetricValues& part,
                           uint64_t firstSeq, int64_t startTime) {
  if (stopping_) {
    // After a stop only the spool takes batches (a value the consumer held at the stop).
    if (!laneOn(cfg, lane)) return;
    if (cfg.resend.enabled) {
      store(cfg, lane, part, firstSeq);
    } else {
      stats_.GivenUp += part.size();
    }
    return;
  }
  if (lane.detector.Paused(startTime)) {
    if (lane.gray) {
      std::printf(
          "===>[gray] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, "
          "sleep time: %lld\n",
          static_cast<long long>(stats_.ReqCount.load()),
          static_cast<long long>(stats_.SuccessCountGray.load()),
          static_cast<long long>(stats_.FailedCountGray.load()),
          static_cast<long long>(stats_.StartSleepTimeGray.load()),
          static_cast<long long>(stats_.SleepTimeGray.load()));
    }
    // Spooled whether or not resend.enabled is set.
    store(cfg, lane, part, firstSeq);
    return;
  }
  if (!laneOn(cfg, lane)) return;
  switch (attempts(lane, part, firstSeq)) {
    case Sent::kDelivered:
    case Sent::kHeld:
      return;
    case Sent::kFailed:
      break;
  }
  if (stopping_) {
    // A stop during the last attempt: the stop spools it with the rest of what is held.
    hold(lane, part, firstSeq);
  } else if (cfg.resend.enabled) {
    store(cfg, lane, part, firstSeq);
  } else {
    stats_.GivenUp += part.size();
  }
}

ReceiveData::Sent ReceiveData::attempts(LaneState& lane, grpc::MetricValues& part,
                                        uint64_t firstSeq) {
  grpc::TransferStats& stats = grpc::TransferStatistics();
  RetryPolicy::Hooks h;
  h.attempt = [&](int i) {
    return lane.gray ? transfer_->UpdateGary(part) : transfer_->Update(part, i);
  };
  h.failed = [&](int i, const absl::Status&) {
    lane.detector.Record(false);
    if (lane.gray) {
      blog::ERROR("[grpc][sendData] sender to transfer gray failed, retry", i);
    } else {
      blog::ERROR("[cache][sendData] ReceiveData， sender to transfer failed, retry", i);
    }
  };
  h.cut = [&] { return stopping_.load(); };
  h.pause = [&](common::time::Clock::Duration d) { pause(d); };
  auto r = policy_.Run(lane.gray ? stats.TransferGrayRetryNum : stats.TransferRetryNum, h);
  switch (r.outcome) {
    case RetryPolicy::Outcome::kDelivered:
      lane.detector.Record(true);
      lane.failing = false;
      return Sent::kDelivered;
    case RetryPolicy::Outcome::kCut:
      // Stopping: the batch goes to the spool with the rest of what is held, now rather than
      // after the remaining attempts.
      hold(lane, part, firstSeq);
      return Sent::kHeld;
    case RetryPolicy::Outcome::kFailed:
      lane.failing = true;
      return Sent::kFailed;
  }
  return Sent::kFailed;
}

void ReceiveData::store(const Cfg& cfg, LaneState& lane, const grpc::MetricValues& part,
                        uint64_t firstSeq) {
  Spool::StoreOutcome out = spool_->TryStoreFor(lane.gray, part, cfg);
  if (out.unwritten.empty()) return;
  if (lane.journal.on()) {
    hold(lane, out.unwritten, firstSeq);
  } else {
    // Nowhere to keep them: no directory, or the gray spool is the main one.
    stats_.GivenUp += out.unwritten.size();
    spool_->At(lane.gray ? cfg.resend.datadirgray : cfg.resend.datadir)
        .Dropped(out.unwritten.size());
  }
}

void ReceiveData::hold(LaneState& lane, const grpc::MetricValues& values, uint64_t firstSeq) {
  if (values.empty()) return;
  if (lane.held.empty()) {
    lane.heldFloor = firstSeq;
    lane.lastHeldTry = clock_->Monotonic();
  }
  for (const auto& v : values) *lane.held.Add() = v;
  const size_t bound = std::max(kMinHeld, receiveQueue.Capacity());
  if (static_cast<size_t>(lane.held.size()) > bound) {
    // Memory stays bounded whatever the outage: the oldest go (still in the journal until the
    // lane settles past them).
    const int n = lane.held.size() - static_cast<int>(bound);
    lane.held.DeleteSubrange(0, n);
    stats_.GivenUp += n;
    spool_->At(lane.journal.dir()).Dropped(n);
  }
}

void ReceiveData::retryHeld(const Cfg& cfg, LaneState& lane) {
  if (stopping_) return;
  const auto now = clock_->Monotonic();
  if (spool_->At(lane.journal.dir()).RoomIsShort() && now - lane.lastHeldTry < kHeldRetry &&
      lane.failing) {
    return;
  }
  lane.lastHeldTry = now;
  Spool::StoreOutcome out = spool_->TryStoreFor(lane.gray, lane.held, cfg);
  lane.held.Swap(&out.unwritten);
  if (lane.held.empty() || lane.failing || lane.detector.Paused(clock_->NowUnix()) ||
      !laneOn(cfg, lane)) {
    return;
  }
  // The service answers while the spool has no room: what is held goes to it.
  grpc::MetricValues rest;
  rest.Swap(&lane.held);
  auto parts = SplitBySize(rest, spool_->Statistics().DroppedNum, "[cache][sendData]");
  for (size_t i = 0; i < parts.size(); ++i) {
    const Sent sent = attempts(lane, parts[i], lane.heldFloor);
    if (sent == Sent::kDelivered) continue;
    // What is left is held again, in order (a cut has held this part already).
    for (size_t j = sent == Sent::kHeld ? i + 1 : i; j < parts.size(); ++j) {
      for (auto& v : parts[j]) lane.held.Add()->Swap(&v);
    }
    return;
  }
}

void ReceiveData::evaluate(int64_t startTime) {
  if (stats_.ReqCount < 10) return;
  lanes_[0].detector.Judge(startTime);
  lanes_[1].detector.Judge(startTime);
  stats_.ReqCount = 0;
}

ReceiveData::StopCounts ReceiveData::StopAndSpool() {
  stopping_ = true;
  std::lock_guard<std::mutex> lock(mu_);  // after the send in flight, if any
  takenBuf_.clear();
  takenBytes_.clear();
  receiveQueue.TakeAll(takenBuf_, takenBytes_);
  for (auto& t : takenBuf_) {
    if (itemsFirst_ == 0) itemsFirst_ = t.seq;
    taken_ = std::max(taken_, t.seq);
    if (!t.validText) uncheckedText_ = true;
    appendTaken(t);
  }
  takenBuf_.clear();
  std::string().swap(takenBytes_);
  auto cfg = config::Config();
  StopCounts out;
  struct Kept {
    int64_t values = 0;
    std::string why;
  };
  Kept kept[2];
  for (size_t i = 0; i < 2; ++i) {
    LaneState& lane = lanes_[i];
    if (!laneOn(*cfg, lane)) continue;
    grpc::MetricValues all = lane.held;
    for (const auto& v : items) *all.Add() = v;
    const uint64_t floor = lane.held.empty() ? itemsFirst_ : lane.heldFloor;
    lane.held.Clear();
    int64_t spooled = 0, dropped = 0;
    if (!all.empty() && cfg->resend.enabled) {
      Spool::StoreOutcome o = spool_->TryStoreFor(lane.gray, all, *cfg);
      spooled = o.written;
      if (lane.journal.on()) {
        kept[i] = {static_cast<int64_t>(o.unwritten.size()), std::string(o.status.message())};
        if (kept[i].values > 0) {
          // Never settled: the journal keeps them for the next start.
          lane.held.Swap(&o.unwritten);
          lane.heldFloor = floor;
        }
      } else {
        dropped = o.unwritten.size();
      }
    } else {
      dropped = all.size();
    }
    stats_.GivenUp += dropped;
    settle(lane, taken_);
    if (!lane.gray) out = {spooled, dropped, 0};
  }
  items.Clear();
  itemsFirst_ = 0;
  // What was added in the last moments and not settled reaches the file now.
  FlushJournals();
  // The journal keeps only what it has written: lines it held back for want of room (the
  // spool has just failed on the same disk) end with the process. The values the spool refused
  // are the newest, as are the lines not written, so the smaller count is what is lost.
  for (size_t i = 0; i < 2; ++i) {
    LaneState& lane = lanes_[i];
    if (kept[i].values == 0) continue;
    const Journal::Snapshot j = lane.journal.Stats();
    const int64_t lost = std::min(kept[i].values, j.pendingLines + j.unjournaled);
    const int64_t onDisk = kept[i].values - lost;
    if (onDisk > 0) {
      blog::ERRORF(
          "[cache][StopAndSpool] %lld values could not be spooled (%s): kept in %s for the "
          "next start\n",
          static_cast<long long>(onDisk), kept[i].why.c_str(), lane.journal.path().c_str());
    }
    if (lost > 0) {
      blog::ERRORF(
          "[cache][StopAndSpool] %lld values could not be spooled (%s) nor written to %s: "
          "dropped\n",
          static_cast<long long>(lost), kept[i].why.c_str(), lane.journal.path().c_str());
      stats_.GivenUp += lost;
    }
    if (!lane.gray) {
      out.kept = onDisk;
      out.dropped += lost;
    }
  }
  return out;
}

ReceiveData* ReceiveDataCache() { return cacheInstance.load(); }
void SetReceiveDataCache(ReceiveData* r) { cacheInstance.store(r); }

}  // namespace agent::cache
