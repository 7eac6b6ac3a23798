// The send queue: collection loops put values into a bounded queue, one consumer moves them into
// the current batch, and the batch is sent at package.size values or at the package.frequency
// tick, whichever comes first. A batch send tries the transfer service up to three times, does
// the same for the gray service when one is configured, and spools what it cannot deliver; a
// failure detector pauses live sending while everything fails.
//
// During an outage (the latest attempt to a service failed) every value the queue holds is also
// kept in an in-flight journal per service (agent/cache/journal.h) within moments of being
// taken, so that kill -9 loses at most the batch still being built (package.frequency seconds)
// instead of everything waiting through the retry pauses. Nothing is journaled while the
// services answer.
//
// Threads: producers call AddData from any thread. The consumer and the timer send batches
// under mu_, held for the whole send (retries and pauses included), so sends never overlap and
// no value is appended meanwhile; the consumer takes a value only while holding mu_, so every
// value is always in the queue, the batch or the batch in flight. mu_ is the outermost lock: a
// send takes the name container's, a pool's, the queue's and the spool writer's lock briefly,
// one at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/cache/journal.h"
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
// take" means exactly that a producer was waiting. Capacity 0 is a pure hand-over.
class BoundedQueue {
 public:
  explicit BoundedQueue(int64_t capacity)
      : cap_(capacity < 0 ? 0 : static_cast<size_t>(capacity)) {}
  void Put(MetricValue v);
  // The next value, and whether the queue is still full right after the take.
  std::pair<MetricValue, bool> Take();
  // As Take, without waiting: nothing when the queue holds no value.
  std::optional<std::pair<MetricValue, bool>> TryTake();
  // Waits until the queue holds a value (one of a blocked producer counts), without taking it.
  void WaitForValue();
  // Values held, those of blocked producers included (they come after the others).
  size_t Pending();
  // Appends copies of the held values from position from up to (not including) to, in the
  // order they will be taken, to out.
  void CopyRange(size_t from, size_t to, grpc::MetricValues* out);
  // Takes every value held, those of blocked producers included, without waiting.
  std::vector<MetricValue> TakeAll();
  size_t Size();
  // Producers blocked in Put.
  size_t Waiting();

 private:
  struct Waiter {
    MetricValue* value;
    bool taken = false;
  };
  // REQUIRES: mu_ held, a value held.
  std::pair<MetricValue, bool> takeLocked();
  std::mutex mu_;
  std::condition_variable takerCv_;
  std::condition_variable putterCv_;
  const size_t cap_;
  std::deque<MetricValue> buf_;  // guarded by mu_
  std::deque<Waiter*> waiting_;  // guarded by mu_: producers blocked in Put, oldest first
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

  void AddData(MetricValue item);
  // Starts the consumer thread.
  void StoreMetricValue(int64_t queueLen);
  // Starts the timer thread: a fixed-step ticker of interval seconds from this call on (a tick
  // missed while a send runs comes at once after it, the rest are dropped).
  void PackageDataTimer(int64_t interval);
  void appendData(MetricValue v);
  // Sends the current batch and starts a new one; onlyIfNotEmpty makes an empty batch a no-op.
  // A batch over the service's request limit is sent as several (values too large for any
  // request are dropped and counted in the spool's DroppedNum).
  void sendData(bool onlyIfNotEmpty = false);

  // One step of the consumer: take a value, append it or drop it (tests drive this directly).
  void ConsumeOne();
  // Turns the journals an earlier run left into spool lines (StoreMetricValue does this before
  // the consumer starts).
  void RecoverJournals();
  size_t BatchSize();
  size_t WaitingProducers() { return receiveQueue.Waiting(); }

  QueueStats& Statistics() { return stats_; }

  // On stop: ends retry pauses, waits for the send in flight (a call lasts at most
  // transfer.timeout), then spools the batch and every queued value when resend.enabled is set,
  // or drops them. Returns the values spooled and dropped. Later batches are spooled unsent.
  struct StopCounts {
    int64_t spooled = 0;
    int64_t dropped = 0;
  };
  StopCounts StopAndSpool();
  bool Stopping() const { return stopping_.load(); }

 private:
  // REQUIRES: mu_ held (for all below). sendData's work.
  void sendLocked(bool onlyIfNotEmpty);
  // One batch (the current part) through the pause check, the attempts, the gray copy and the
  // spool, then the failure detector.
  void sendBatch();
  void evaluate(int64_t startTime);
  // Spools the current part for one service.
  void startToStore(bool gray);
  // The up-to-three attempts to one service; false when a stop cut them short before anything
  // was delivered.
  bool attempts(bool gray);
  // A retry pause that a stop ends early; the journals catch up meanwhile.
  void pause(common::time::Clock::Duration d);

  // The journals. Service 0 is the transfer service, 1 the gray one. The values held for a
  // service, in the order taken: the current part of the batch in flight (until the service
  // has settled it), the parts after it, the batch being built, the queue.
  grpc::MetricValues& current() { return parts_[partAt_]; }
  size_t pendingSize(int svc);
  grpc::MetricValues pending(int svc, size_t from, size_t to);
  bool journaling(int svc, const config::GlobalConfig& cfg) const;
  // During an outage, writes to each journal what it lacks of the values held.
  void catchUp();
  // The current part is delivered, spooled or given up for svc: out of its journal.
  void settle(int svc);
  // A value at this position of what is held left the queue neither delivered nor spooled.
  void valueGone(size_t position);
  void attemptResult(int svc, bool ok);

  common::time::Clock* clock_;
  common::random::Random* random_;
  Spool* spool_;
  grpc::TransferClient* transfer_;
  QueueStats stats_;
  BoundedQueue receiveQueue;
  std::atomic<bool> stopping_{false};
  int64_t stopDropped_ = 0;  // guarded by mu_
  std::mutex mu_;
  grpc::MetricValues items;  // guarded by mu_
  // Guarded by mu_: the batch in flight cut into requests, and the part being sent.
  std::vector<grpc::MetricValues> parts_;
  size_t partAt_ = 0;
  bool settled_[2] = {false, false};  // guarded by mu_: the current part, per service
  bool failing_[2] = {false, false};  // guarded by mu_: the latest attempt failed, per service
  bool outage_ = false;               // guarded by mu_: either service is failing
  Journal journals_[2];               // guarded by mu_
};

// The process-wide queue, created by start-up.
ReceiveData* ReceiveDataCache();
void SetReceiveDataCache(ReceiveData* r);

}  // namespace agent::cache
