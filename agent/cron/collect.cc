#include "agent/cron/collect.h"

#include <thread>

#include "agent/cache/queue.h"
#include "agent/config/config.h"
#include "agent/funcs/cpuhistory.h"
#include "brantle/log/log.h"
#include "common/thread/name.h"

namespace agent::cron {

std::atomic<int64_t> BuiltInProcesNum{0};
std::atomic<int64_t> BuiltInCurrentLatency{0};
std::atomic<int64_t> BuiltInMaxLatency{0};
std::atomic<int64_t> LastUploadTime{0};

namespace {

namespace blog = brantle::log;

common::time::Clock& clockOf(common::time::Clock* c) {
  return c ? *c : common::time::SystemClock();
}

int64_t nowNs(common::time::Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.Now().time_since_epoch()).count();
}

}  // namespace

void updateBuildInLatency(int64_t startNs, common::time::Clock* clock) {
  int64_t ms = (nowNs(clockOf(clock)) - startNs) / 1000000;
  BuiltInCurrentLatency.store(ms);
  int64_t max = BuiltInMaxLatency.load();
  while (ms > max && !BuiltInMaxLatency.compare_exchange_weak(max, ms)) {
  }
}

void runCycle(int64_t sec, const std::vector<funcs::NamedCollector>& fns, CollectDeps& deps) {
  common::time::Clock& clock = clockOf(deps.clock);
  const int64_t startNs = nowNs(clock);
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
  BuiltInProcesNum += static_cast<int64_t>(items.size());
  updateBuildInLatency(startNs, deps.clock);
  const int64_t ts = startNs / 1000000000;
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
  LastUploadTime.store(clock.NowUnix());
}

void collect(int64_t sec, std::vector<funcs::NamedCollector> fns, CollectDeps deps) {
  common::time::Clock& clock = clockOf(deps.clock);
  common::random::Random& random = deps.random ? *deps.random : common::random::DefaultRandom();
  const auto period = std::chrono::seconds(sec);
  if (!fns.empty()) common::thread::SetName("c-" + fns[0].name.substr(fns[0].name.rfind('.') + 1));
  clock.Sleep(std::chrono::seconds(random.Int(sec)));
  auto nextTick = clock.Now() + period;
  for (int64_t n = 0; deps.cycles < 0 || n < deps.cycles; ++n) {
    auto now = clock.Now();
    if (now < nextTick) clock.Sleep(nextTick - now);
    runCycle(sec, fns, deps);
    nextTick += period;
    // Ticks that fell during the cycle merge into one, which fires at once.
    auto end = clock.Now();
    while (nextTick + period <= end) nextTick += period;
  }
}

void Collect(CollectDeps deps) {
  clockOf(deps.clock).Sleep(std::chrono::seconds(1));
  if (!config::Config()->transfer.enabled) {
    blog::WARN("[cron][Collect] transfer is disable");
    return;
  }
  for (const auto& group : funcs::Mappers()) {
    std::thread(collect, group.Interval, group.Fs, deps).detach();
  }
}

void InitDataHistory(common::time::SecondLoop& loop) {
  loop.Add([] { (void)funcs::GlobalCpuHistory().UpdateCpuStat(); });
}

}  // namespace agent::cron
