/*
 * Reads memory, load and open-file figures from the host's files and turns them into gauge values.
 * The three collectors share no state and may run in any order. Each logs a failed read and
 * returns an empty list, so a partial set is not reported. OpenFileNum gets its lines through
 * getSysOpenFileStat and its numbers through parseFloat; it sets no Prometheus gauges, unlike the
 * other two.
 */
#include "agent/funcs/host.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agent/funcs/prometheus.h"
#include "agent/toolkits/sys/meminfo.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::funcs {
namespace {

namespace blog = brantle::log;

// Gives each word a string of its own, so the result outlives the line it was cut from.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  for (auto w : common::file::Fields(s)) out.emplace_back(w);
  return out;
}

// Accepts the text only if strtod consumes all of it: "1024" passes, while "12x", "unlimited" and
// an empty string are errors. errno is cleared first because strtod sets it on a range error but
// does not reset it on success.
absl::StatusOr<double> parseFloat(const std::string& s) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0' || errno == ERANGE) {
    return absl::InvalidArgumentError("strconv.ParseFloat: parsing \"" + s + "\": invalid syntax");
  }
  return v;
}

}  // namespace

std::vector<MetricValue> MemMetrics() {
  auto mem = toolkits::sys::MemInfo();
  if (!mem.ok()) {
    blog::ERROR("[funcs][MemMetrics] get memory info failed:", mem.status().message());
    return {};
  }
  // A MemAvailable of 0 is taken as not reported, and free is then estimated as MemFree + Buffers
  // + Cached.
  const uint64_t free =
      mem->MemAvailable != 0 ? mem->MemAvailable : mem->MemFree + mem->Buffers + mem->Cached;
  // Odd kernel figures must give 0, not an unsigned wrap to about 1.8e19.
  const uint64_t used = mem->MemTotal >= free ? mem->MemTotal - free : 0;
  // These stay 0 when the total is 0, as on a host without swap, which avoids a division by 0.
  double freePct = 0, usedPct = 0, swapFreePct = 0, swapUsedPct = 0;
  if (mem->MemTotal != 0) {
    // Rounded here so that the gauges below get the same figure as the metric values. With
    // MemTotal 16000 and free 4005, 25.03125 becomes 25.0 and the used share 74.96875 becomes
    // 75.0.
    freePct = RoundTenth(100.0 * static_cast<double>(free) / static_cast<double>(mem->MemTotal));
    usedPct = RoundTenth(100.0 * static_cast<double>(used) / static_cast<double>(mem->MemTotal));
  }
  if (mem->SwapTotal != 0) {
    swapFreePct = RoundTenth(static_cast<double>(mem->SwapFree) * 100 / static_cast<double>(mem->SwapTotal));
    swapUsedPct = RoundTenth(static_cast<double>(mem->SwapUsed) * 100 / static_cast<double>(mem->SwapTotal));
  }
  MemoryGauges& g = RegisterMemoryGauges();
  g.memory_used->Set(static_cast<double>(used));
  g.memory_free->Set(static_cast<double>(free));
  g.memory_used_percent->Set(usedPct);
  g.memory_free_percent->Set(freePct);
  return {GaugeValue("sys.host.memory.used", static_cast<double>(used)),
          GaugeValue("sys.host.memory.free", static_cast<double>(free)),
          GaugeValue("sys.host.memory.swap.used", static_cast<double>(mem->SwapUsed)),
          GaugeValue("sys.host.memory.swap.free", static_cast<double>(mem->SwapFree)),
          GaugeValue("sys.host.memory.free.percent", freePct),
          GaugeValue("sys.host.memory.used.percent", usedPct),
          GaugeValue("sys.host.memory.swap.free.percent", swapFreePct),
          GaugeValue("sys.host.memory.swap.used.percent", swapUsedPct)};
}

std::vector<MetricValue> LoadAvgMetrics() {
  auto l = toolkits::sys::LoadAvg();
  if (!l.ok()) {
    blog::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", l.status().message());
    return {};
  }
  HostGauges& g = Gauges();
  // The gauges get the load as read, while GaugeValue rounds it: 0.25 is set here but goes out as
  // 0.2.
  g.loadavg1min->Set(l->Avg1min);
  g.loadavg5min->Set(l->Avg5min);
  g.loadavg15min->Set(l->Avg15min);
  return {GaugeValue("sys.host.loadavg1min", l->Avg1min),
          GaugeValue("sys.host.loadavg5min", l->Avg5min),
          GaugeValue("sys.host.loadavg15min", l->Avg15min)};
}

// "bad mode" also covers input without a result: an empty file in mode 0, or no matching line in
// mode 1. Other read errors in mode 0 are returned as they are.
absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  auto text = common::file::ToString(path);
  if (!text.ok()) return text.status();
  common::file::BufReader r(*text);
  std::string line;
  if (mode == 0) {
    absl::Status s = common::file::ReadLine(r, &line);
    if (s.ok()) return words(line);
    if (!common::file::IsEof(s)) return s;
  } else if (mode == 1) {
    while (common::file::ReadLine(r, &line).ok()) {
      auto w = words(line);
      // Needs exactly four words, so "* hard nofile 65535" matches, but a soft limit, a named user
      // or a line with a trailing remark does not. The first match wins.
      if (w.size() == 4 && w[0] == "*" && w[1] == "hard" && w[2] == "nofile") return w;
    }
  }
  return absl::InvalidArgumentError("bad mode");
}

std::vector<MetricValue> OpenFileNum() {
  // format must hold exactly one %s, which receives the status message.
  auto fail = [](const char* format, const absl::Status& s) {
    blog::ERRORF(format, std::string(s.message()).c_str());
    return std::vector<MetricValue>{};
  };
  auto nr = getSysOpenFileStat(common::file::HostPath("/proc/sys/fs/file-nr"), 0);
  // A blank first line is read successfully but has no words, so emptiness is checked before
  // element 0 is used.
  if (!nr.ok() || nr->empty()) {
    return fail("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: %s",
                nr.ok() ? absl::InvalidArgumentError("empty line") : nr.status());
  }
  auto used = parseFloat((*nr)[0]);
  if (!used.ok()) return fail("[funcs][OpenFileNum] open file used ParseFloat error: %s", used.status());
  auto fmax = getSysOpenFileStat(common::file::HostPath("/proc/sys/fs/file-max"), 0);
  if (!fmax.ok() || fmax->empty()) {
    return fail("[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: %s",
                fmax.ok() ? absl::InvalidArgumentError("empty line") : fmax.status());
  }
  auto global = parseFloat((*fmax)[0]);
  if (!global.ok()) {
    return fail("[funcs][OpenFileNum] open file max global ParseFloat error: %s", global.status());
  }
  auto limits = getSysOpenFileStat(common::file::HostPath("/etc/security/limits.conf"), 1);
  if (!limits.ok()) {
    return fail("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s",
                limits.status());
  }
  // Element 3 exists because mode 1 succeeds just for lines of four words.
  auto local = parseFloat((*limits)[3]);
  if (!local.ok()) {
    return fail("[funcs][OpenFileNum] open file max local ParseFloat error: %s", local.status());
  }
  // The tighter limit applies: a global 800000 and a local 65535 give 65535.
  double max = std::min(*global, *local);
  return {GaugeValue("sys.host.open.file.used", *used),
          GaugeValue("sys.host.open.file.used.percent", *used / max),
          GaugeValue("sys.host.open.file.max", max)};
}

}  // namespace agent::funcs
