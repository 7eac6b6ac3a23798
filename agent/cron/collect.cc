/*
 * Runs groups of collector functions on their periods and passes the values they return, stamped
 * with address, time and period, to a callback or the send queue. Collect splits the groups: each
 * one that may block gets a thread running collect, the rest share a thread in collectGroups. Both
 * loops leave the work of a tick to runCycle and the timing to monotonic deadlines. The loops meet
 * in process-wide atomic counters, which Snapshot copies for readers. InitDataHistory is separate:
 * it starts the samplers, some on the caller's loop and some on threads of their own.
 */
#include "agent/cron/collect.h"

#include <optional>

#include "agent/cache/queue.h"
#include "agent/config/config.h"
#include "agent/funcs/cpuhistory.h"
#include "agent/funcs/diskhistory.h"
#include "agent/funcs/ifhistory.h"
#include "agent/funcs/processcpustat.h"
#include "agent/toolkits/sys/klog.h"
#include "brantle/log/log.h"
#include "common/systemd/watchdog.h"
#include "common/thread/thread.h"
#include "common/time/saturate.h"

namespace agent::cron {

CollectSnapshot CollectStats::Snapshot() const {
  CollectSnapshot s;
  s.BuiltInProcesNum = BuiltInProcesNum.load();
  s.BuiltInCurrentLatency = BuiltInCurrentLatency.load();
  s.BuiltInMaxLatency = BuiltInMaxLatency.load();
  s.LastUploadTime = LastUploadTime.load();
  return s;
}

CollectStats& CollectStatistics() {
  static auto* s = new CollectStats();  // collection threads outlive main
  return *s;
}

namespace {

namespace blog = brantle::log;

common::time::Clock& clockOf(common::time::Clock* c) {
  return c ? *c : common::time::SystemClock();
}

}  // namespace

// The cast truncates, so 1.9 ms counts as 1. Several collection threads may report at once, so the
// maximum goes through StoreMax: with a separate load and store, a larger value stored in between
// could be lost.
void updateBuildInLatency(common::time::Clock::MonoPoint start, common::time::Clock* clock) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clockOf(clock).Monotonic() - start)
          .count();
  CollectStats& stats = CollectStatistics();
  stats.BuiltInCurrentLatency.store(ms);
  common::thread::StoreMax(stats.BuiltInMaxLatency, ms);
}

// The timestamp is taken once, before the collectors run, so all values of a cycle carry the same
// time however long the collecting takes. Values are gathered first and handed over after the
// latency is measured, which keeps a wait for the queue out of that figure.
void runCycle(int64_t sec, const std::vector<funcs::NamedCollector>& fns, CollectDeps& deps) {
  common::time::Clock& clock = clockOf(deps.clock);
  const int64_t ts = clock.NowUnix();
  const auto start = clock.Monotonic();
  std::vector<funcs::MetricValue> items;
  for (const auto& f : fns) {
    std::optional<std::vector<funcs::MetricValue>> got = f.fn();
    // No vector at all is logged as an error, an empty one only as information; in both cases the
    // remaining collectors still run.
    if (!got) {
      blog::ERRORF("[cron][collect] items is nil, func name: %s\n", f.name.c_str());
      continue;
    }
    if (got->empty()) {
      blog::INFOF("[cron][collect] items length is 0, func name: %s\n", f.name.c_str());
      continue;
    }
    for (auto& v : *got) items.push_back(std::move(v));
  }
  // Counted when collected, so a value that finds neither deps.add nor a queue below is in the
  // count too.
  CollectStatistics().BuiltInProcesNum += static_cast<int64_t>(items.size());
  updateBuildInLatency(start, deps.clock);
  const std::string ip = config::Config()->ip;
  // A full queue holds this thread until its consumer, itself watched, makes room.
  common::systemd::UnboundedWait handOver;
  for (auto& v : items) {
    v.set_endpoint(ip);
    v.set_timestamp(ts);
    v.set_frequency(sec);
    if (deps.add) {
      deps.add(std::move(v));
    } else if (auto* q = cache::ReceiveDataCache()) {
      q->AddData(std::move(v));
    }
  }
  // Stored after the hand-over, also by a cycle that collected nothing; while a full queue holds
  // the thread, the old time stays.
  CollectStatistics().LastUploadTime.store(clock.NowUnix());
}

// The first cycle comes a whole period after the random pause: with sec 60 and a pause of 17 s, it
// starts 77 s after the call. sec must be positive, since the period is a divisor below.
void collect(int64_t sec, std::vector<funcs::NamedCollector> fns, CollectDeps deps) {
  common::time::Clock& clock = clockOf(deps.clock);
  common::random::Random& random = deps.random ? *deps.random : common::random::DefaultRandom();
  using common::time::SaturatingAdd;
  const auto period = common::time::SaturatingSeconds(sec);
  clock.Sleep(common::time::SaturatingSeconds(random.Int(sec)));
  auto nextTick = SaturatingAdd(clock.Monotonic(), period);
  for (int64_t n = 0; deps.cycles < 0 || n < deps.cycles; ++n) {
    clock.SleepUntil(nextTick);
    runCycle(sec, fns, deps);
    nextTick = SaturatingAdd(nextTick, period);
    // Ticks that fell during the cycle merge into one, which fires at once.
    const auto end = clock.Monotonic();
    // With a period of 10 s, nextTick at 20 and end at 47, 27 / 10 * 10 adds 20: the tick at 40 is
    // already past and fires at once, and the one after it is 50, still on the original grid.
    if (nextTick < end) nextTick += (end - nextTick) / period * period;
  }
}

// A small scheduler: each round finds the earliest deadline among the unfinished slots, sleeps
// until then and runs the slots that are due. slots[i] belongs to groups[i], so the two must keep
// the same order and length.
void collectGroups(std::vector<funcs::FuncsAndInterval> groups, CollectDeps deps) {
  common::time::Clock& clock = clockOf(deps.clock);
  common::random::Random& random = deps.random ? *deps.random : common::random::DefaultRandom();
  using common::time::SaturatingAdd;
  struct Slot {
    common::time::Clock::Duration period;
    common::time::Clock::MonoPoint next;
    int64_t runs = 0;
  };
  std::vector<Slot> slots;
  const auto start = clock.Monotonic();
  for (const auto& g : groups) {
    const auto period = common::time::SaturatingSeconds(g.Interval);
    const auto pause = common::time::SaturatingSeconds(random.Int(g.Interval));
    slots.push_back({period, SaturatingAdd(SaturatingAdd(start, pause), period)});
  }
  auto done = [&](const Slot& s) { return deps.cycles >= 0 && s.runs >= deps.cycles; };
  // These groups only read kernel files, so a cycle that runs long is a hang of the agent.
  common::systemd::WatchedThread watch("collect", kCycleBound);
  for (;;) {
    std::optional<common::time::Clock::MonoPoint> wake;
    for (const auto& s : slots) {
      if (!done(s) && (!wake || s.next < *wake)) wake = s.next;
    }
    // No deadline was found: every group has run its cycles, or no group was given.
    if (!wake) return;
    {
      // A sleep may rightly last longer than kCycleBound, so the watch is given its expected
      // length.
      common::systemd::BoundedWait sleeping(*wake - clock.Monotonic());
      clock.SleepUntil(*wake);
    }
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      // The clock is read again for each slot, so a group that falls due while an earlier one runs
      // is still served in this round.
      if (done(s) || clock.Monotonic() < s.next) continue;
      // Reported before each cycle, so that the bound applies to one group's cycle and not to the
      // sum of a round.
      common::systemd::Alive();
      runCycle(groups[i].Interval, groups[i].Fs, deps);
      ++s.runs;
      s.next = SaturatingAdd(s.next, s.period);
      const auto end = clock.Monotonic();
      if (s.next < end) s.next += (end - s.next) / s.period * s.period;
    }
  }
}

// The wait and the check run on the caller's thread. transfer.enabled is read once, so enabling it
// later starts nothing by itself.
void Collect(CollectDeps deps) {
  clockOf(deps.clock).Sleep(std::chrono::seconds(1));
  if (!config::Config()->transfer.enabled) {
    blog::WARN("[cron][Collect] transfer is disable");
    return;
  }
  std::vector<funcs::FuncsAndInterval> shared;
  for (const auto& group : funcs::Mappers()) {
    if (!group.MayBlock) {
      shared.push_back(group);
      continue;
    }
    std::string name = "c-";
    // Keeps what follows the last dot: "x.y.Disk" gives "c-Disk". Without a dot, npos + 1 wraps to
    // 0 and the whole name is used.
    if (!group.Fs.empty()) name += group.Fs[0].name.substr(group.Fs[0].name.rfind('.') + 1);
    common::thread::GoOrExit(std::move(name),
                             [group, deps] { collect(group.Interval, group.Fs, deps); });
  }
  // The short groups wake a thread once per tick between them instead of one thread each.
  if (!shared.empty()) {
    common::thread::GoOrExit("collect",
                             [shared = std::move(shared), deps] { collectGroups(shared, deps); });
  }
}

void InitDataHistory(common::time::SecondLoop& loop) {
  loop.Add([] { (void)funcs::GlobalCpuHistory().UpdateCpuStat(); });
  loop.Add([] { (void)funcs::UpdateDiskStats(); });
  common::thread::GoOrExit("proc-sampler", [] { funcs::ProcessStatLoop(); });
  common::thread::GoOrExit("common-proc", [] { funcs::CommonProcessStatLoop(); });
  // The countdown starts at 0, so the first pass samples. If IfStatsStep then returns 5, four
  // passes only count down and the fifth samples again.
  loop.Add([left = int64_t{0}]() mutable {
    if (--left > 0) return;
    left = funcs::IfStatsStep(funcs::GlobalIfStats());
  });
  common::thread::GoOrExit("klog",
                           [] { toolkits::sys::CollectKernelLog(config::Config()->log.logdir); });
}

}  // namespace agent::cron
