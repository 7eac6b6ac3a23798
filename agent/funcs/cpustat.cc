/*
 * Turns the step between two CPU samples into percentages, once as metric values and once as
 * per-CPU gauges. CpuMetrics takes the pair from the history and passes it to CpuMetricsOf, which
 * works through the CPU lines of the newer sample. Each line's ten figures are computed first and
 * checked together, so a line is reported whole or not at all. Four closing values count the CPUs
 * with a high softirq share.
 */
#include "agent/funcs/cpustat.h"

#include <cmath>

#include "agent/funcs/prometheus.h"
#include "brantle/log/log.h"

namespace agent::funcs {
namespace {

namespace blog = brantle::log;

// Subtracts as integers before converting, so a small step between counters above 2^53 is not lost
// to double rounding.
double diff(uint64_t a, uint64_t b) { return static_cast<double>(a - b); }

}  // namespace

// With Total going from 1000 to 1100 and Idle from 800 to 875, t is 100 and usage is 100 * (100 -
// 75) / 100 = 25.
double cpuUsage(const CpuUsage& now, const CpuUsage& before) {
  const double t = diff(now.Total, before.Total);
  return 100 * (t - diff(now.Idle, before.Idle)) / t;
}

double cpuShare(const CpuUsage& now, const CpuUsage& before, uint64_t CpuUsage::*field) {
  return 100 * diff(now.*field, before.*field) / diff(now.Total, before.Total);
}

double cpuIowait(const CpuUsage& now, const CpuUsage& before) {
  // The one counter the kernel may move backwards.
  if (now.Iowait < before.Iowait) {
    blog::WARN(
        "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
        "procStatHistory[1].Cpu.Iowait");
    return 0;
  }
  return cpuShare(now, before, &CpuUsage::Iowait);
}

std::vector<MetricValue> CpuMetricsOf(const ProcStat& now, const ProcStat& before) {
  static const char* kMetrics[] = {
      "sys.host.cpu.usage", "sys.host.cpu.iowait", "sys.host.cpu.irq",  "sys.host.cpu.softirq",
      "sys.host.cpu.idle",  "sys.host.cpu.user",   "sys.host.cpu.nice", "sys.host.cpu.system",
      "sys.host.cpu.steal", "sys.host.cpu.guest"};
  HostGauges& g = Gauges();
  // Same order as kMetrics and as v below: index i ties name, gauge and figure together, so a new
  // metric must go into all three at the same place.
  prometheus::Family<prometheus::Gauge>* families[] = {
      g.cpu_usage, g.cpu_iowait, g.cpu_irq,    g.cpu_softirq, g.cpu_idle,
      g.cpu_user,  g.cpu_nice,   g.cpu_system, g.cpu_steal,   g.cpu_guest};
  std::vector<MetricValue> out;
  GaugePass pass;
  int64_t higher[4] = {0, 0, 0, 0};
  for (const auto& [name, a] : now.Cpus) {
    // A CPU absent from the older sample is measured against this default-constructed record.
    CpuUsage b;
    if (auto it = before.Cpus.find(name); it != before.Cpus.end()) b = it->second;
    const double v[10] = {cpuUsage(a, b),
                          cpuIowait(a, b),
                          cpuShare(a, b, &CpuUsage::Irq),
                          cpuShare(a, b, &CpuUsage::SoftIrq),
                          cpuShare(a, b, &CpuUsage::Idle),
                          cpuShare(a, b, &CpuUsage::User),
                          cpuShare(a, b, &CpuUsage::Nice),
                          cpuShare(a, b, &CpuUsage::System),
                          cpuShare(a, b, &CpuUsage::Steal),
                          cpuShare(a, b, &CpuUsage::Guest)};
    // An unmoved Total makes an unmoved field 0 / 0, which is NaN. One NaN drops the whole line,
    // before it can reach the counts or the output.
    bool nan = false;
    for (double x : v) nan = nan || std::isnan(x);
    if (nan) {
      // The CPU is still present, so its labels stay in the pass although no new value is set for
      // it.
      pass.Keep({{"cpu", name}});
      blog::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %llu \n", name.c_str(),
                   static_cast<unsigned long long>(a.Total));
      continue;
    }
    // The "cpu" line sums up all processors and would be counted as one more. The thresholds are
    // cumulative: a softirq share of 87 raises the first three counts.
    if (name != "cpu") {
      const double soft = v[3];
      if (soft >= 50) higher[0]++;
      if (soft >= 70) higher[1]++;
      if (soft >= 85) higher[2]++;
      if (soft >= 90) higher[3]++;
    }
    for (int i = 0; i < 10; ++i) pass.Set(families[i], {{"cpu", name}}, v[i]);
    const std::string tag = "cpu=" + name;
    for (int i = 0; i < 10; ++i) out.push_back(GaugeValue(kMetrics[i], v[i], {tag}));
  }
  // A CPU taken offline leaves the gauges.
  pass.Commit({families[0], families[1], families[2], families[3], families[4], families[5],
               families[6], families[7], families[8], families[9]});
  out.push_back(GaugeValue("sys.host.cpu.softirq.higher50", static_cast<double>(higher[0])));
  out.push_back(GaugeValue("sys.host.cpu.softirq.higher70", static_cast<double>(higher[1])));
  out.push_back(GaugeValue("sys.host.cpu.softirq.higher85", static_cast<double>(higher[2])));
  out.push_back(GaugeValue("sys.host.cpu.softirq.higher90", static_cast<double>(higher[3])));
  return out;
}

std::vector<MetricValue> CpuMetrics(const CpuHistory& history) {
  // One pair for the whole call: every figure comes from the same two samples.
  auto [now, before] = history.GetProcStats();
  // now and before share ownership of the samples, so these stay alive during the computation even
  // if the sampler replaces the pair.
  if (!now || !before) return {};
  return CpuMetricsOf(*now, *before);
}

std::vector<MetricValue> CpuMetrics() { return CpuMetrics(GlobalCpuHistory()); }

}  // namespace agent::funcs
