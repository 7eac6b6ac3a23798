#include "agent/cron/collect.h"

#include "agent/cache/queue.h"
#include "agent/config/config.h"
#include "agent/funcs/cpuhistory.h"
#include "agent/funcs/processcpustat.h"
#include "agent/funcs/diskhistory.h"
#include "agent/funcs/ifhistory.h"
#include "agent/toolkits/sys/klog.h"
#include "brantle/log/log.h"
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

void updateBuildInLatency(common::time::Clock::MonoPoint start, common::time::Clock* clock) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clockOf(clock).Monotonic() - start)
          .count();
  CollectStats& stats = CollectStatistics();
  stats.BuiltInCurrentLatency.store(ms);
  common::thread::StoreMax(stats.BuiltInMaxLatency, ms);
}

void runCycle(int64_t sec, const std::vector<funcs::NamedCollector>& fns, CollectDeps& deps) {
  common::time::Clock& clock = clockOf(deps.clock);
  const int64_t ts = clock.NowUnix();
  const auto start = clock.Monotonic();
  std::vector<funcs::MetricValue> items;
  for (const auto& f : fns) {
    std::optional<std::vector<funcs::MetricValue>> got = f.fn();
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
  CollectStatistics().BuiltInProcesNum += static_cast<int64_t>(items.size());
  updateBuildInLatency(start, deps.clock);
  const std::string ip = config::Config()->ip;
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
  CollectStatistics().LastUploadTime.store(clock.NowUnix());
}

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
    if (nextTick < end) nextTick += (end - nextTick) / period * period;
  }
}

void Collect(CollectDeps deps) {
  clockOf(deps.clock).Sleep(std::chrono::seconds(1));
  if (!config::Config()->transfer.enabled) {
    blog::WARN("[cron][Collect] transfer is disable");
    return;
  }
  for (const auto& group : funcs::Mappers()) {
    std::string name = "c-";
    if (!group.Fs.empty()) name += group.Fs[0].name.substr(group.Fs[0].name.rfind('.') + 1);
    common::thread::GoOrExit(std::move(name),
                             [group, deps] { collect(group.Interval, group.Fs, deps); });
  }
}

void InitDataHistory(common::time::SecondLoop& loop) {
  loop.Add([] { (void)funcs::GlobalCpuHistory().UpdateCpuStat(); });
  loop.Add([] { (void)funcs::UpdateDiskStats(); });
  common::thread::GoOrExit("proc-sampler", [] { funcs::ProcessStatLoop(); });
  common::thread::GoOrExit("common-proc", [] { funcs::CommonProcessStatLoop(); });
  common::thread::GoOrExit("net-sampler", [] {
    funcs::IfStatsLoop(funcs::GlobalIfStats(), common::time::SystemClock());
  });
  common::thread::GoOrExit("klog",
                           [] { toolkits::sys::CollectKernelLog(config::Config()->log.logdir); });
}

}  // namespace agent::cron
