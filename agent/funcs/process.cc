/*
 * Finds watched processes by name in the text of a process table and reports usage for every
 * matching line. ProcessMetricsSafe fetches the watch list and the table and passes them to one
 * long-lived ProcessWatcher, whose Collect picks the lines, chooses a tag and calls measure.
 * Between calls the watcher remembers the process ids seen under each name; when too many new ids
 * turn up, it replaces the id in the tag with -1, which limits the number of distinct tags. A
 * mutex guards that memory.
 */
#include "agent/funcs/process.h"

#include <unordered_set>

#include "agent/funcs/processcpustat.h"
#include "agent/funcs/watchlist.h"
#include "agent/toolkits/sys/parse.h"
#include "agent/toolkits/sys/process.h"
#include "agent/toolkits/sys/pstable.h"
#include "brantle/log/log.h"
#include "common/file/file.h"

namespace agent::funcs {
namespace {

namespace blog = brantle::log;
using common::file::Fields;

// Time limit passed to the read of the process table.
constexpr std::chrono::seconds kLimit{3};

std::optional<double> parseFloatLogged(std::string_view w) {
  auto v = toolkits::sys::ParseFloat(w);
  if (!v.ok()) {
    blog::ERROR("[funcs][ProcessMetrics] strconv.ParseFloat failed:", v.status().message());
    return std::nullopt;
  }
  return *v;
}

// Measures the process of one `ps aux` line (words w, at least four). tag empty: the tag
// "process=<name>,pid=<pid>".
std::optional<std::vector<MetricValue>> measure(const std::vector<std::string_view>& w,
                                                const std::string& name, std::string tag) {
  // In `ps aux` order word 1 is the process id, word 3 the memory percentage and word 5 the
  // resident size. The CPU figure is not taken from the line but from getProcessStat.
  const std::string id(w[1]);
  // The id names a /proc directory: only a number does.
  auto pid = toolkits::sys::Atoi(id);
  if (!pid.ok() || *pid < 0) {
    blog::ERROR("[funcs][ProcessMetrics] strconv.Atoi failed:",
                pid.ok() ? "negative process id" : pid.status().message());
    return std::nullopt;
  }
  const double files = static_cast<double>(toolkits::sys::PidFdCount(id));
  const std::optional<int64_t> age = toolkits::sys::PidAgeSeconds(*pid);

  if (tag.empty()) tag = "process=" + name + ",pid=" + std::to_string(*pid);
  // From here on a failure drops all values of this process, including the file count already
  // taken.
  auto cpu = getProcessStat(*pid);
  if (!cpu.ok()) {
    blog::ERROR("[funcs][ProcessMetrics] get cpu by pid failed:", cpu.status().message());
    return std::nullopt;
  }
  auto mem = parseFloatLogged(w[3]);
  if (!mem) return std::nullopt;
  // Callers vouch for four words only, so the sixth is checked before w[5] is read.
  if (w.size() < 6) {
    blog::ERROR("[funcs][ProcessMetrics] strconv.ParseFloat failed:",
                "strconv.ParseFloat: parsing \"\": invalid syntax");
    return std::nullopt;
  }
  auto rss = parseFloatLogged(w[5]);
  if (!rss) return std::nullopt;
  std::vector<MetricValue> out{
      GaugeValue("sys.host.process.cpu.usage", *cpu, {tag}),
      GaugeValue("sys.host.process.memory.usage", *mem, {tag}),
      GaugeValue("sys.host.process.open.file", files, {tag}),
  };
  // A process that ended after the table was read has no start time left: no age is sent.
  if (age) out.push_back(GaugeValue("sys.host.process.etime", static_cast<double>(*age), {tag}));
  out.push_back(GaugeValue("sys.host.process.alive", 1, {tag}));
  out.push_back(GaugeValue("sys.host.process.rss", *rss, {tag}));
  return out;
}

}  // namespace

absl::Status processLines(std::string_view table, const std::string& name,
                          std::vector<std::string>* out) {
  return toolkits::sys::ForEachLine(table, [&](std::string_view line) {
    // The name may match anywhere in the line, the user or arguments included, so "ssh" also
    // selects a line with "sshd". Lines are copied and do not depend on the table's text.
    if (line.find(name) != std::string_view::npos) out->emplace_back(line);
  });
}

std::vector<std::string> getProcessBytes(std::string_view output, const std::string& name) {
  std::vector<std::string> lines;
  absl::Status s = processLines(output, name, &lines);
  // An error is only logged; the lines gathered before it are still returned.
  if (!s.ok()) blog::ERROR("[funcs][getProcessBytes] read line failed:", s.message());
  return lines;
}

std::string getProcessStr(std::string_view output, const std::string& name) {
  size_t start = 0;
  // After a final newline start equals the size, which substr accepts and turns into an empty
  // line. A last line without a newline is searched too.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    std::string_view line =
        output.substr(start, end == std::string_view::npos ? output.npos : end - start);
    if (line.find(name) != std::string_view::npos) return std::string(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "";
}

// No matching line gives a single alive value of 0, while a line of three words or fewer gives
// nullopt, meaning that nothing can be said.
std::optional<std::vector<MetricValue>> ProcessMetricsByStr(std::string_view output,
                                                            const std::string& name) {
  std::string line = getProcessStr(output, name);
  if (line.empty()) {
    blog::DEBUGF("[funcs][ProcessMetrics] get process bytes nil: %s\n", name.c_str());
    return std::vector<MetricValue>{GaugeValue("sys.host.process.alive", 0, {"process=" + name})};
  }
  auto w = Fields(line);
  if (w.size() <= 3) return std::nullopt;
  return measure(w, name, "");
}

std::unique_ptr<ProcessDataMap> MakeProcessDataMap() {
  return std::make_unique<ProcessDataMap>(std::chrono::hours(8), std::chrono::hours(24));
}

ProcessWatcher::ProcessWatcher(common::time::Clock& clock)
    : clock_(clock), data_(MakeProcessDataMap()) {}

std::vector<MetricValue> ProcessWatcher::Collect(std::string_view table,
                                                 const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<MetricValue> out;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    std::shared_ptr<ProcessInfo> info;
    if (auto* found = data_->Get(name, clock_.Monotonic())) {
      info = *found;
      info->newCreate = false;
      // The count adds up over cycles and is cleared only on recovery. With two new ids per cycle
      // it reaches 6 after three, and the next cycle turns status off. sleepTime is renewed each
      // cycle until recovery.
      if (info->newThreadNum > 5) {
        info->status = false;
        info->sleepTime = clock_.NowUnix();
      }
    } else {
      info = std::make_shared<ProcessInfo>();
    }

    std::vector<std::string> lines = getProcessBytes(table, name);
    // The stored ids of the name are left alone here, so a process that is briefly gone does not
    // lose its history.
    if (lines.empty()) {
      if (auto v = ProcessMetricsByStr(table, name)) out.insert(out.end(), v->begin(), v->end());
      blog::INFOF("[funcs][ProcessMetrics] get process bytes empty: %s\n", name.c_str());
      continue;
    }
    out.push_back(GaugeValue("sys.host.process.alive", 1, {"process=" + name}));
    std::string tag = "process=" + name;
    size_t known = 0;
    std::unordered_set<std::string> ids;
    for (const std::string& line : lines) {
      auto w = Fields(line);
      const std::string id = w.size() > 1 ? std::string(w[1]) : std::string();
      ids.insert(id);
      const auto now = clock_.Monotonic();
      if (info->status) tag = "process=" + name + ",pid=" + id;
      // While newCreate is set the ids are only recorded, so the processes found when a name is
      // first met do not count as new.
      if (!info->newCreate) {
        // The lookup must come before the Set below, or every id would look already seen.
        bool seen = info->ThreadsMap.Get(id, now) != nullptr;
        if (info->status && !seen) ++info->newThreadNum;
        if (!info->status && seen) ++known;
      }
      info->ThreadsMap.Set(id, true, now);
      // Overrides the tag chosen above. It also holds for 180 seconds after sleepTime was last
      // set, so ids do not return to the tags right after recovery.
      if (clock_.NowUnix() - info->sleepTime < 180) tag = "process=" + name + ",pid=-1";
      // Comes after the bookkeeping, so a line too short to measure still counts as a seen id.
      if (w.size() < 4) continue;
      if (auto v = measure(w, name, tag)) out.insert(out.end(), v->begin(), v->end());
    }
    // known grows only while status is off, so this is the way back: once all lines, say 3 of 3,
    // carry ids from earlier cycles, tags with ids are allowed again.
    if (known == lines.size()) {
      info->status = true;
      info->newThreadNum = 0;
    }
    // Forgets ids that are not in this table, so the map does not grow with processes that have
    // ended.
    info->ThreadsMap.Retain([&](const std::string& id) { return ids.count(id) > 0; });
    data_->Set(name, info, clock_.Monotonic());
  }
  // A name the lists no longer hold is forgotten now rather than after its 8 hours: the
  // service may send new names every heartbeat.
  const std::unordered_set<std::string> listed(names.begin(), names.end());
  data_->Retain([&](const std::string& name) { return listed.count(name) > 0; });
  return out;
}

// Adds up the remembered ids of all names, under the same lock as Collect.
size_t ProcessWatcher::HeldIds() {
  std::lock_guard<std::mutex> lock(mu_);
  return data_->Sum(
      [](const std::shared_ptr<ProcessInfo>& info) { return info->ThreadsMap.Size(); });
}

size_t ProcessWatcher::HeldNames() {
  std::lock_guard<std::mutex> lock(mu_);
  return data_->Size();
}

std::vector<MetricValue> ProcessMetricsSafe() {
  static ProcessWatcher* watcher = new ProcessWatcher();  // lives as long as the loops
  auto watched = Watched();
  // With no name to look for, the table would only be read and dropped.
  if (watched->Processes.empty()) return {};
  auto table = toolkits::sys::ProcessTable(kLimit);
  // A table that could not be read gives no values, rather than reporting every watched process as
  // not alive.
  if (!table.ok()) return {};
  return watcher->Collect(*table, watched->Processes);
}

}  // namespace agent::funcs
