#include "agent/funcs/cpustat.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "agent/funcs/prometheus.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::funcs {
namespace {

namespace blog = brantle::log;

bool parseU64(std::string_view w, uint64_t* out, std::string* err) {
  std::string s(w);
  if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') {
    *err = "strconv.ParseUint: parsing \"" + s + "\": invalid syntax";
    return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (*end != '\0') {
    *err = "strconv.ParseUint: parsing \"" + s + "\": invalid syntax";
    return false;
  }
  if (errno == ERANGE) {
    *err = "strconv.ParseUint: parsing \"" + s + "\": value out of range";
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

CpuUsage parseCpuFields(const std::vector<std::string_view>& words) {
  CpuUsage u;
  uint64_t CpuUsage::*positions[] = {&CpuUsage::User,   &CpuUsage::Nice,  &CpuUsage::System,
                                     &CpuUsage::Idle,   &CpuUsage::Iowait, &CpuUsage::Irq,
                                     &CpuUsage::SoftIrq, &CpuUsage::Steal, &CpuUsage::Guest};
  for (size_t i = 1; i < words.size(); ++i) {
    uint64_t v;
    std::string err;
    if (!parseU64(words[i], &v, &err)) {
      blog::WARN("[funcs][parseCpuFields] strconv.ParseUint failed:", err);
      continue;
    }
    u.Total += v;
    if (i - 1 < 9) u.*positions[i - 1] = v;
  }
  return u;
}

void parseLine(std::string_view line, ProcStat& sample) {
  auto words = common::file::Fields(line);
  if (words.size() < 2) return;
  if (words[0].size() >= 3 && words[0].substr(0, 3) == "cpu") {
    sample.Cpus[std::string(words[0])] = parseCpuFields(words);
    return;
  }
  uint64_t* target = nullptr;
  if (words[0] == "ctxt") target = &sample.Ctxt;
  else if (words[0] == "processes") target = &sample.Processes;
  else if (words[0] == "procs_running") target = &sample.ProcsRunning;
  else if (words[0] == "procs_blocked") target = &sample.ProcsBlocked;
  if (target == nullptr) return;
  std::string err;
  if (!parseU64(words[1], target, &err)) *target = 0;
}

absl::StatusOr<ProcStat> ParseProcStat(std::string_view text) {
  ProcStat sample;
  common::file::BufReader r(text);
  std::string line;
  for (;;) {
    absl::Status s = common::file::ReadLine(r, &line);
    if (common::file::IsEof(s)) break;
    if (!s.ok()) {
      blog::ERROR("[funcs][CurrentProcStat] readline /proc/stat failed:", s.message());
      return s;
    }
    parseLine(line, sample);
  }
  return sample;
}

absl::StatusOr<ProcStat> CurrentProcStat(const std::string& path) {
  auto text = common::file::ToString(path.empty() ? common::file::HostPath("/proc/stat") : path);
  if (!text.ok()) {
    blog::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", text.status().message());
    return text.status();
  }
  return ParseProcStat(*text);
}

absl::Status CpuHistory::UpdateCpuStat(const std::string& path) {
  auto sample = CurrentProcStat(path);
  if (!sample.ok()) return sample.status();
  Push(std::move(*sample));
  return absl::OkStatus();
}

void CpuHistory::Push(ProcStat sample) {
  auto next = std::make_shared<ProcStat>(std::move(sample));
  std::unique_lock<std::shared_mutex> lock(psLock);
  if (procStatHistory[0] && procStatHistory[1]) {
    // A CPU whose counters did not move repeats the previous step instead of dividing by 0.
    for (auto& [name, usage] : next->Cpus) {
      auto prev = procStatHistory[0]->Cpus.find(name);
      if (prev == procStatHistory[0]->Cpus.end() || prev->second.Total != usage.Total) continue;
      usage = prev->second;
      auto older = procStatHistory[1]->Cpus.find(name);
      if (older != procStatHistory[1]->Cpus.end()) prev->second = older->second;
    }
  }
  procStatHistory[1] = std::move(procStatHistory[0]);
  procStatHistory[0] = std::move(next);
}

bool CpuHistory::CpuPrepared() {
  std::shared_lock<std::shared_mutex> lock(psLock);
  return procStatHistory[0] && procStatHistory[1];
}

std::pair<std::shared_ptr<const ProcStat>, std::shared_ptr<const ProcStat>>
CpuHistory::GetProcStats() {
  std::unique_lock<std::shared_mutex> lock(psLock);
  auto copy = [](const std::shared_ptr<ProcStat>& p) {
    return p ? std::make_shared<const ProcStat>(*p) : nullptr;
  };
  return {copy(procStatHistory[0]), copy(procStatHistory[1])};
}

double CpuHistory::share(const std::string& cpu, uint64_t CpuUsage::*field) {
  std::shared_lock<std::shared_mutex> lock(psLock);
  CpuUsage a, b;
  if (procStatHistory[0]) {
    auto it = procStatHistory[0]->Cpus.find(cpu);
    if (it != procStatHistory[0]->Cpus.end()) a = it->second;
  }
  if (procStatHistory[1]) {
    auto it = procStatHistory[1]->Cpus.find(cpu);
    if (it != procStatHistory[1]->Cpus.end()) b = it->second;
  }
  double t = static_cast<double>(a.Total - b.Total);
  double d = static_cast<double>(a.*field - b.*field);
  return 100 * d / t;
}

double CpuHistory::cpuUsage(const std::string& cpu) {
  std::shared_lock<std::shared_mutex> lock(psLock);
  CpuUsage a, b;
  if (procStatHistory[0] && procStatHistory[0]->Cpus.count(cpu)) a = procStatHistory[0]->Cpus.at(cpu);
  if (procStatHistory[1] && procStatHistory[1]->Cpus.count(cpu)) b = procStatHistory[1]->Cpus.at(cpu);
  double t = static_cast<double>(a.Total - b.Total);
  double idle = static_cast<double>(a.Idle - b.Idle);
  return 100 * (t - idle) / t;
}

double CpuHistory::cpuIdleUsage(const std::string& cpu) { return share(cpu, &CpuUsage::Idle); }

double CpuHistory::cpuIowait(const std::string& cpu) {
  {
    std::shared_lock<std::shared_mutex> lock(psLock);
    if (procStatHistory[0] && procStatHistory[1]) {
      auto a = procStatHistory[0]->Cpus.find(cpu);
      auto b = procStatHistory[1]->Cpus.find(cpu);
      if (a != procStatHistory[0]->Cpus.end() && b != procStatHistory[1]->Cpus.end() &&
          a->second.Iowait < b->second.Iowait) {
        blog::WARN(
            "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
            "procStatHistory[1].Cpu.Iowait");
        return 0;
      }
    }
  }
  return share(cpu, &CpuUsage::Iowait);
}

double CpuHistory::cpuIrq(const std::string& cpu) { return share(cpu, &CpuUsage::Irq); }
double CpuHistory::cpuSoftIrq(const std::string& cpu) { return share(cpu, &CpuUsage::SoftIrq); }
double CpuHistory::cpuUser(const std::string& cpu) { return share(cpu, &CpuUsage::User); }
double CpuHistory::cpuNice(const std::string& cpu) { return share(cpu, &CpuUsage::Nice); }
double CpuHistory::cpuSystem(const std::string& cpu) { return share(cpu, &CpuUsage::System); }
double CpuHistory::cpuSteal(const std::string& cpu) { return share(cpu, &CpuUsage::Steal); }
double CpuHistory::cpuGuest(const std::string& cpu) { return share(cpu, &CpuUsage::Guest); }

std::vector<MetricValue> CpuHistory::CpuMetrics() {
  std::vector<MetricValue> out;
  if (!CpuPrepared()) return out;
  std::vector<std::string> names;
  uint64_t total0 = 0;
  std::map<std::string, uint64_t> totals;
  {
    std::shared_lock<std::shared_mutex> lock(psLock);
    for (const auto& [name, u] : procStatHistory[0]->Cpus) {
      names.push_back(name);
      totals[name] = u.Total;
    }
  }
  static const char* kMetrics[] = {"sys.host.cpu.usage",   "sys.host.cpu.iowait",
                                   "sys.host.cpu.irq",     "sys.host.cpu.softirq",
                                   "sys.host.cpu.idle",    "sys.host.cpu.user",
                                   "sys.host.cpu.nice",    "sys.host.cpu.system",
                                   "sys.host.cpu.steal",   "sys.host.cpu.guest"};
  HostGauges& g = Gauges();
  prometheus::Family<prometheus::Gauge>* families[] = {
      g.cpu_usage, g.cpu_iowait, g.cpu_irq,    g.cpu_softirq, g.cpu_idle,
      g.cpu_user,  g.cpu_nice,   g.cpu_system, g.cpu_steal,   g.cpu_guest};
  int64_t higher[4] = {0, 0, 0, 0};
  for (const auto& name : names) {
    double v[10] = {cpuUsage(name), cpuIowait(name), cpuIrq(name),    cpuSoftIrq(name),
                    cpuIdleUsage(name), cpuUser(name), cpuNice(name), cpuSystem(name),
                    cpuSteal(name), cpuGuest(name)};
    bool nan = false;
    for (double x : v) nan = nan || std::isnan(x);
    if (nan) {
      total0 = totals[name];
      blog::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %llu \n", name.c_str(),
                   static_cast<unsigned long long>(total0));
      continue;
    }
    if (name != "cpu") {
      const double soft = v[3];
      if (soft >= 50) higher[0]++;
      if (soft >= 70) higher[1]++;
      if (soft >= 85) higher[2]++;
      if (soft >= 90) higher[3]++;
    }
    for (int i = 0; i < 10; ++i) families[i]->Add({{"cpu", name}}).Set(v[i]);
    const std::string tag = "cpu=" + name;
    for (int i = 0; i < 10; ++i) out.push_back(GaugeValue(kMetrics[i], v[i], {tag}));
  }
  out.push_back(GaugeValue("sys.host.cpu.softirq.higher50", static_cast<double>(higher[0])));
  out.push_back(GaugeValue("sys.host.cpu.softirq.higher70", static_cast<double>(higher[1])));
  out.push_back(GaugeValue("sys.host.cpu.softirq.higher85", static_cast<double>(higher[2])));
  out.push_back(GaugeValue("sys.host.cpu.softirq.higher90", static_cast<double>(higher[3])));
  return out;
}

CpuHistory& GlobalCpuHistory() {
  static auto* h = new CpuHistory();
  return *h;
}

std::vector<MetricValue> CpuMetrics() { return GlobalCpuHistory().CpuMetrics(); }

}  // namespace agent::funcs
