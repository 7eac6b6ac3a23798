// The send queue: collection loops put values into a bounded queue, one consumer moves them into
// the current batch, and the batch is sent at package.size values or at the package.frequency
// tick, whichever comes first. A batch send tries the transfer service up to three times (the
// retry policy, agent/cache/retry_policy.h), does the same for the gray service when one is
// configured, and spools what it cannot deliver; a failure detector per service
// (agent/cache/failure_detector.h) pauses live sending while everything fails.
//
// What the queue accepted is not lost to a crash: each service's lane has a write-ahead journal
// (agent/cache/journal.h) to which a value is added as it enters the queue, numbered in queue
// order; a lane settles its journal up to the last value of a batch once the batch is
// delivered, spooled or given up for that service. A batch the spool cannot take (no room) is
// held by the lane (and stays in its journal) and is offered to the spool, or to the service
// once it answers, at later sends; it is given up only beyond a bound.
//
// Threads: producers call AddData from any thread. The consumer and the timer send batches
// under mu_, held for the whole send (retries and pauses included), so sends never overlap and
// no value is appended meanwhile; the consumer takes values only while holding mu_ (several
// under one hold, never more than the batch has room for), and a batch reads the configuration
// once, when its first value is taken. A value whose text the journal's encoding saw to be plain
// ASCII goes with that word, so that its batch is not checked for invalid UTF-8 again. The
// journals' flush thread takes no lock of the queue's. Lock order: mu_, the queue's own lock,
// a journal's lock; a send takes the name container's, a pool's and the spool's locks briefly,
// one at a time, after mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cache/failure_detector.h"
#include "agent/cache/journal.h"
#include "agent/cache/retry_policy.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/grpc/transfer.h"
#include "common/random/random.h"
#include "common/time/clock.h"

namespace agent::cache {

using MetricValue = agent::grpc::MetricValue;

// Used when package.frequency is below 1 or package.queuelen below 0 (one WARN line each).
inline constexpr int64_t kDefaultPackageFrequency = 10;
inline constexpr int64_t kDefaultQueueLen = 100000;
int64_t PackageFrequency(int64_t configured);
int64_t QueueLen(int64_t configured);

// A bounded FIFO with the hand-over rules of a buffered channel: a taker that empties a slot of
// a full queue moves the first waiting producer's value in, so "still full right after the
// take" means exactly that a producer was waiting. Capacity 0 is a pure hand-over. Every value
// put is numbered (from 1) in the order it will be taken. A value may come with the word that
// its text is valid UTF-8 (validText), which its taker gets with it.
//
// A value is held as a flat encoding of its fields, in shared chunks, not as a message: a queued
// value then costs its bytes and no allocation of its own, and the producer frees its message on
// its own thread, where the allocator reuses it at once (a message freed by the taker's thread
// would cost both threads the allocator's shared lists).
class BoundedQueue {
 public:
  explicit BoundedQueue(int64_t capacity)
      : cap_(capacity < 0 ? 0 : static_cast<size_t>(capacity)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;
  bool Put(const MetricValue& v) {
    return Put(v, [](uint64_t) {});
  }
  // entered(seq) runs under the queue's lock with the value's number, before Put can block.
  // False (nothing queued, no number given) for a value too large to encode (4 GiB).
  template <class F>
  bool Put(const MetricValue& v, F&& entered, bool validText = false) {
    std::string* bytes = encode(v);
    if (bytes == nullptr) return false;
    const KeepSmall keep{bytes};
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t seq = nextSeq_++;
    entered(seq);
    if (slots_.size() < cap_ && waiting_.empty()) {
      pushLocked(seq, *bytes, validText);
      lock.unlock();
      takerCv_.notify_one();
      return true;
    }
    Waiter w{bytes, seq, validText};
    waiting_.push_back(&w);
    takerCv_.notify_one();
    putterCv_.wait(lock, [&] { return w.taken; });
    return true;
  }
  struct Taken {
    uint64_t seq = 0;
    bool stillFull = false;  // the queue is still full right after the take
    bool validText = false;
    // The value's encoding, in the buffer given to the take (Decode reads it).
    std::string_view bytes;
    size_t size = 0;
  };
  // Reads a taken value into v (every field set), reusing v's storage.
  static bool Decode(const Taken& t, MetricValue& v);
  // Waits until the queue holds a value (one of a blocked producer counts), without taking it.
  void WaitForValue();
  // Takes up to most values into out, in order, as that many single takes would, without
  // waiting; how many it took. Their bytes are appended to buf, which must hold exactly the
  // bytes of what out held before (both empty, or both from earlier takes).
  size_t TakeSome(size_t most, std::vector<Taken>& out, std::string& buf);
  // Takes every value held, those of blocked producers included, without waiting (as
  // TakeSome).
  void TakeAll(std::vector<Taken>& out, std::string& buf);
  // Values held, blocked producers' included.
  size_t Pending();
  size_t Capacity() const { return cap_; }
  // Producers blocked in Put.
  size_t Waiting();

 private:
  struct Waiter {
    const std::string* bytes;  // the producer's own encoding buffer, kept while it waits
    uint64_t seq;
    bool validText;
    bool taken = false;
  };
  struct Slot {
    uint64_t seq;
    uint32_t size;
    bool validText;
  };
  // The calling thread's buffer with v's encoding; null for a value too large to encode.
  static std::string* encode(const MetricValue& v);
  // A huge value's buffer is not kept for ever by a producer thread.
  struct KeepSmall {
    std::string* s;
    ~KeepSmall() {
      if (s->capacity() > 4096) std::string().swap(*s);
    }
  };
  // REQUIRES: mu_ held (for all below).
  void pushLocked(uint64_t seq, std::string_view bytes, bool validText);
  // The oldest value's bytes appended to buf; REQUIRES: a value held.
  Taken takeLocked(std::string& buf);
  void readLocked(size_t n, std::string& buf);
  static void setViews(std::vector<Taken>& out, const std::string& buf);

  // Chunks small enough that an idle queue's one kept chunk costs little, large enough that a
  // burst allocates one for every hundred or so values.
  static constexpr size_t kChunk = 16 * 1024;
  std::mutex mu_;
  std::condition_variable takerCv_;
  std::condition_variable putterCv_;
  const size_t cap_;
  uint64_t nextSeq_ = 1;         // guarded by mu_
  std::deque<Slot> slots_;       // guarded by mu_
  std::deque<Waiter*> waiting_;  // guarded by mu_: producers blocked in Put, oldest first
  // guarded by mu_: the held values' bytes, oldest first, a value possibly across chunks; read
  // from readAt_ in the first chunk, written at writeAt_ in the last. The last chunk is kept
  // when the queue empties.
  std::deque<std::unique_ptr<char[]>> chunks_;
  size_t readAt_ = 0;
  size_t writeAt_ = 0;
};

struct QueueDeps {
  common::time::Clock* clock = nullptr;
  common::random::Random* random = nullptr;
  Spool* spool = nullptr;                    // default: the process-wide spool
  grpc::TransferClient* transfer = nullptr;  // default: the gRPC transfer client
};

// One queue's counters. T is std::atomic<int64_t> for the live counters and int64_t for a
// snapshot.
template <class T>
struct QueueStatsOf {
  T Dropped{0};  // values the consumer dropped because producers were waiting
  // Values given up after they left the queue: their batch failed every attempt with spooling
  // off, nothing could keep them, or a lane held more than its bound while the spool had no
  // room.
  T GivenUp{0};
  // The failure detector's state, per service (the gray one with the suffix): batches sent and
  // attempts that succeeded and failed since it last judged, and the pause it set (the Unix
  // second the pause began and its length in seconds; 0 when there is none).
  T ReqCount{0};
  T SuccessCount{0};
  T FailedCount{0};
  T SuccessCountGray{0};
  T FailedCountGray{0};
  T StartSleepTime{0};
  T SleepTime{0};
  T StartSleepTimeGray{0};
  T SleepTimeGray{0};
};
using QueueSnapshot = QueueStatsOf<int64_t>;
struct QueueStats : QueueStatsOf<std::atomic<int64_t>> {
  using Values = QueueSnapshot;
  QueueSnapshot Snapshot() const;
};

class ReceiveData {
 public:
  ReceiveData(int64_t queueLen, QueueDeps deps = {});

  // Journals the value (its lane's flush writes it within Journal::kFlushDelay) and queues it.
  void AddData(MetricValue item);
  // Recovers the journals an earlier run left, starts the journals' flush thread and the
  // consumer thread.
  void StoreMetricValue(int64_t queueLen);
  // Starts the timer thread: a fixed-step ticker of interval seconds from this call on (a tick
  // missed while a send runs comes at once after it, the rest are dropped).
  void PackageDataTimer(int64_t interval);
  // Appends past the queue and its journal (tests).
  void appendData(MetricValue v);
  // Sends the current batch and starts a new one; onlyIfNotEmpty makes an empty batch a no-op.
  // A batch over the service's request limit is sent as several (values too large for any
  // request are dropped and counted in the spool's DroppedNum). What a lane holds is offered
  // again first.
  void sendData(bool onlyIfNotEmpty = false);

  // One step of the consumer: take a value, append it or drop it (tests drive this directly).
  void ConsumeOne();
  // Turns the journals an earlier run left into spool lines.
  void RecoverJournals();
  // Writes what the journals were given (the flush thread's work; tests call it). True when
  // something is left for a later try.
  bool FlushJournals();

  // On stop: ends retry pauses, waits for the send in flight (a call lasts at most
  // transfer.timeout), then spools the batch, what the lanes hold and every queued value when
  // resend.enabled is set, or drops them. Values the spool cannot take stay in the journal for
  // the next start (kept). Counts are those of the transfer service's lane. Later batches are
  // spooled unsent.
  struct StopCounts {
    int64_t spooled = 0;
    int64_t dropped = 0;
    int64_t kept = 0;
  };
  StopCounts StopAndSpool();
  bool Stopping() const { return stopping_.load(); }

  // Figures for statistics and gauges.
  QueueStats& Statistics() { return stats_; }
  size_t BatchSize();
  size_t WaitingProducers() { return receiveQueue.Waiting(); }
  size_t QueueLength() { return receiveQueue.Pending(); }
  size_t QueueCapacity() const { return receiveQueue.Capacity(); }
  struct LaneSnapshot {
    bool journaled = false;  // the lane has a journal
    int64_t held = 0;        // values the spool could not take, held for a later send
    Journal::Snapshot journal;
  };
  LaneSnapshot Lane(bool gray);

 private:
  struct LaneState {
    LaneState(bool g, FailureDetector d) : gray(g), detector(d) {}
    const bool gray;
    FailureDetector detector;
    Journal journal;
    bool failing = false;               // guarded by mu_: the latest attempt failed
    grpc::MetricValues held;            // guarded by mu_: oldest first
    std::atomic<int64_t> heldCount{0};  // held's size, readable without mu_
    uint64_t heldFloor = 0;             // guarded by mu_: no held value is numbered below it
    common::time::Clock::MonoPoint lastHeldTry{};  // guarded by mu_
  };
  using Cfg = config::GlobalConfig;

  // The consumer's step: waits for a value, then takes up to most (no more than the batch has
  // room for) under one hold of mu_ and the queue's lock, and sends a full batch.
  void consume(size_t most);

  // A value dropped because the queue cannot hold it.
  void tooLarge(const MetricValue& item);

  // REQUIRES: mu_ held (for all below).
  // Appends a taken value to the batch.
  void appendTaken(const BoundedQueue::Taken& t);
  // Keeps a sent batch's messages for the next batch's values.
  void reuse(grpc::MetricValues& sent);
  void sendLocked(const Cfg& cfg, bool onlyIfNotEmpty);
  // One batch (a part of the current one) through the pause check, the attempts, the gray
  // copy and the spool, then the failure detector.
  void sendBatch(const Cfg& cfg, grpc::MetricValues& part, uint64_t firstSeq);
  void sendLane(const Cfg& cfg, LaneState& lane, grpc::MetricValues& part, uint64_t firstSeq,
                int64_t startTime);
  // The attempts of the retry policy; a stop that cuts them holds the batch.
  enum class Sent { kDelivered, kFailed, kHeld };
  Sent attempts(LaneState& lane, grpc::MetricValues& part, uint64_t firstSeq);
  // Spools part for the lane; what the spool cannot take is held (journaled lane) or given up.
  void store(const Cfg& cfg, LaneState& lane, const grpc::MetricValues& part, uint64_t firstSeq);
  void hold(LaneState& lane, const grpc::MetricValues& values, uint64_t firstSeq);
  // Offers what the lane holds to the spool, and to the service when it answers.
  void retryHeld(const Cfg& cfg, LaneState& lane);
  void settle(LaneState& lane, uint64_t through);
  void evaluate(int64_t startTime);
  // A retry pause that a stop ends early.
  void pause(common::time::Clock::Duration d);
  bool laneOn(const Cfg& cfg, const LaneState& lane) const {
    return !lane.gray || !cfg.transfer.gray.empty();
  }

  common::time::Clock* clock_;
  common::random::Random* random_;
  Spool* spool_;
  grpc::TransferClient* transfer_;
  RetryPolicy policy_;
  QueueStats stats_;
  BoundedQueue receiveQueue;
  std::atomic<bool> stopping_{false};
  LaneState lanes_[2];  // the transfer service's, the gray service's

  std::mutex mu_;
  grpc::MetricValues items;  // guarded by mu_
  uint64_t itemsFirst_ = 0;  // guarded by mu_: the first value taken since the last send
  uint64_t taken_ = 0;       // guarded by mu_: the last value taken (appended or dropped)
  // guarded by mu_: a value in items whose text was not seen to be valid UTF-8 when added
  bool uncheckedText_ = false;
  // guarded by mu_: the configuration the current batch was begun with (none before its first
  // value is taken)
  std::shared_ptr<const Cfg> batchCfg_;
  // guarded by mu_: the consumer's takes and their bytes
  std::vector<BoundedQueue::Taken> takenBuf_;
  std::string takenBytes_;

  // The flush thread sleeps until a value is journaled, then waits out the group commit's delay
  // unless a journal reports a burst (eager_).
  std::atomic<bool> dirty_{false};
  std::atomic<bool> eager_{false};
  std::mutex flushMu_;
  std::condition_variable flushCv_;
};

// The process-wide queue, created by start-up.
ReceiveData* ReceiveDataCache();
void SetReceiveDataCache(ReceiveData* r);

}  // namespace agent::cache
