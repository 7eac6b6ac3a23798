/*
 * Tracks a deadline per watched thread and withholds the watchdog message while one of them has
 * passed. WatchedThread registers a slot with a Liveness and publishes it through a thread-local
 * pointer, which Alive and the wait guards use to find the deadline to move. Watchdog::Tick
 * compares the deadlines with the clock through Stalled, and calls notify when none has passed and
 * half the period has gone by. A guard must end on the thread and within the watch it began in,
 * since its destructor looks up the current slot again.
 */
#include "common/systemd/watchdog.h"

#include <algorithm>
#include <limits>

namespace common::systemd {

constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

struct Liveness::Slot {
  Liveness* owner;
  std::string name;
  int64_t bound;                  // ns
  std::atomic<int64_t> deadline;  // ns on the owner's monotonic clock
  int unbounded = 0;              // open UnboundedWaits; the watched thread only
};

namespace {

thread_local Liveness::Slot* current = nullptr;

// Saturates at kForever, so a huge bound means no deadline instead of one wrapped into the past.
// Callers pass b already clamped to zero or more.
int64_t satAdd(int64_t a, int64_t b) {
  if (b > 0 && a > kForever - b) return kForever;
  return a + b;
}

}  // namespace

// Liveness befriends this type so that the free function and wait guards below can read its
// private clock.
struct SlotAccess {
  static int64_t now(Liveness::Slot* s) { return s->owner->now(); }
};

Liveness::Liveness(time::Clock* clock) : clock_(clock ? clock : &time::SystemClock()) {}

Liveness::~Liveness() = default;

int64_t Liveness::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock_->Monotonic().time_since_epoch())
      .count();
}

Liveness::Slot* Liveness::add(std::string name, Duration bound) {
  auto s = std::make_unique<Slot>();
  s->owner = this;
  s->name = std::move(name);
  s->bound = std::max<int64_t>(0, bound.count());
  s->deadline = satAdd(now(), s->bound);
  // The slot itself stays put on the heap when slots_ grows or loses other entries, so the watch
  // can keep this pointer until remove.
  Slot* raw = s.get();
  std::lock_guard<std::mutex> lock(mu_);
  slots_.push_back(std::move(s));
  return raw;
}

void Liveness::remove(Slot* s) {
  std::lock_guard<std::mutex> lock(mu_);
  slots_.erase(std::remove_if(slots_.begin(), slots_.end(),
                              [s](const std::unique_ptr<Slot>& p) { return p.get() == s; }),
               slots_.end());
}

std::vector<std::string> Liveness::Stalled() {
  const int64_t t = now();
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& s : slots_) {
    if (t > s->deadline.load(std::memory_order_relaxed)) out.push_back(s->name);
  }
  return out;
}

Liveness& ProcessLiveness() {
  static auto* l = new Liveness();  // watched threads outlive main
  return *l;
}

WatchedThread::WatchedThread(std::string name, Duration bound, Liveness* liveness)
    : liveness_(liveness ? liveness : &ProcessLiveness()),
      slot_(liveness_->add(std::move(name), bound)),
      outer_(current) {
  current = slot_;
}

WatchedThread::~WatchedThread() {
  // Restored before the slot is freed, so that current is not left pointing at a destroyed slot.
  current = outer_;
  liveness_->remove(slot_);
}

void Alive() {
  Liveness::Slot* s = current;
  if (s == nullptr || s->unbounded > 0) return;
  s->deadline.store(satAdd(SlotAccess::now(s), s->bound), std::memory_order_relaxed);
}

BoundedWait::BoundedWait(Duration d) {
  Liveness::Slot* s = current;
  if (s == nullptr || s->unbounded > 0) return;
  saved_ = s->deadline.load(std::memory_order_relaxed);
  // With a bound of 10 s, a 5 s wait begun at 100 s moves the deadline to 115 s, unless an
  // enclosing wait already reaches further.
  const int64_t end = satAdd(satAdd(SlotAccess::now(s), std::max<int64_t>(0, d.count())), s->bound);
  s->deadline.store(std::max(saved_, end), std::memory_order_relaxed);
}

BoundedWait::~BoundedWait() {
  Liveness::Slot* s = current;
  if (s == nullptr || s->unbounded > 0) return;
  // An enclosing wait that lasts longer keeps its end.
  s->deadline.store(std::max(saved_, satAdd(SlotAccess::now(s), s->bound)),
                    std::memory_order_relaxed);
}

UnboundedWait::UnboundedWait() {
  Liveness::Slot* s = current;
  if (s == nullptr) return;
  // Counted because these waits can nest: the end of an inner one must not bring a deadline back
  // while the outer one still waits.
  if (s->unbounded++ == 0) s->deadline.store(kForever, std::memory_order_relaxed);
}

UnboundedWait::~UnboundedWait() {
  Liveness::Slot* s = current;
  if (s == nullptr) return;
  // The count has to reach zero first, as Alive stores nothing while it is positive.
  if (--s->unbounded == 0) Alive();
}

void WatchedClock::Sleep(Duration d) {
  BoundedWait wait(d);
  base_.Sleep(d);
}

Watchdog::Watchdog(Liveness& liveness, std::chrono::microseconds period,
                   std::function<void(std::string_view)> notify, time::Clock* clock)
    : liveness_(liveness),
      every_(std::chrono::duration_cast<Duration>(period) / 2),
      notify_(std::move(notify)),
      clock_(clock ? clock : &time::SystemClock()) {}

Watchdog::Pass Watchdog::Tick() {
  Pass p;
  p.stalled = liveness_.Stalled();
  p.changed = p.stalled != stalled_;
  stalled_ = p.stalled;
  if (!p.stalled.empty()) return p;
  const auto now = clock_->Monotonic();
  // With a 30 s period, a ping at 100 s is followed by one on the first pass from 115 s on. last_
  // stands still during a stall, so after a long one the first pass without stalled threads pings
  // at once.
  if (pinged_ && now - last_ < every_) return p;
  notify_("WATCHDOG=1");
  pinged_ = true;
  last_ = now;
  p.pinged = true;
  return p;
}

}  // namespace common::systemd
