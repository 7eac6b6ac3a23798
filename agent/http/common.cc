#include "agent/http/common.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include <charconv>
#include "common/file/file.h"
#include "common/file/hostroot.h"
#include "common/time/clock.h"

namespace agent::http {
namespace {

absl::StatusOr<int64_t> toInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return absl::InvalidArgumentError("not a number: " + std::string(s));
  }
  return v;
}

// /proc/self under the host root: with the host's /proc mounted elsewhere, "self" still names
// the reader.
absl::StatusOr<std::string> readSelf(const char* name) {
  return common::file::ToString(common::file::HostPath(std::string("/proc/self/") + name));
}

int64_t ticksPerSecond() {
  long t = sysconf(_SC_CLK_TCK);
  return t > 0 ? t : 100;
}

absl::StatusOr<std::pair<ProcSelfStat, int64_t>> statAndBoot() {
  auto text = readSelf("stat");
  if (!text.ok()) return text.status();
  auto st = ParseProcSelfStat(*text);
  if (!st.ok()) return st.status();
  auto stat = common::file::ToString(common::file::HostPath("/proc/stat"));
  if (!stat.ok()) return stat.status();
  auto boot = ParseBootTime(*stat);
  if (!boot.ok()) return boot.status();
  return std::make_pair(*st, *boot);
}

}  // namespace

absl::StatusOr<ProcSelfStat> ParseProcSelfStat(std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return absl::InvalidArgumentError("stat: no command name");
  // Fields from the state (the third) on; field n of the line is rest[n - 3].
  auto rest = common::file::Fields(text.substr(close + 1));
  if (rest.size() < 42 - 2) return absl::InvalidArgumentError("stat: too few fields");
  ProcSelfStat st;
  auto field = [&](size_t n) { return toInt(rest[n - 3]); };
  auto utime = field(14), stime = field(15), threads = field(20), start = field(22),
       blkio = field(42);
  for (const auto* f : {&utime, &stime, &threads, &start, &blkio}) {
    if (!f->ok()) return f->status();
  }
  st.utime = *utime;
  st.stime = *stime;
  st.numThreads = *threads;
  st.startTicks = *start;
  st.blkioTicks = *blkio;
  return st;
}

absl::StatusOr<int64_t> ParseBootTime(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto words = common::file::Fields(text.substr(pos, end - pos));
    if (words.size() >= 2 && words[0] == "btime") return toInt(words[1]);
    pos = end + 1;
  }
  return absl::NotFoundError("stat: no btime line");
}

absl::StatusOr<int64_t> ParseResidentPages(std::string_view text) {
  auto words = common::file::Fields(text);
  if (words.size() < 2) return absl::InvalidArgumentError("statm: too few fields");
  return toInt(words[1]);
}

int64_t CreateTime(const ProcSelfStat& st, int64_t ticksPerSecond, int64_t bootTime) {
  int64_t ms = bootTime * 1000 + st.startTicks * 1000 / ticksPerSecond;
  return ms / 1000;
}

double CpuPercent(const ProcSelfStat& st, int64_t ticksPerSecond, double nowUnix,
                  int64_t bootTime) {
  double cpu = static_cast<double>(st.utime + st.stime + st.blkioTicks) /
               static_cast<double>(ticksPerSecond);
  double created = static_cast<double>(bootTime) +
                   static_cast<double>(st.startTicks) / static_cast<double>(ticksPerSecond);
  double alive = nowUnix - created;
  if (alive <= 0) return 0;
  // Formatted with two decimals and read back, so the answer carries at most two.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", 100 * cpu / alive);
  return std::strtod(buf, nullptr);
}

std::string Rfc3339Local(std::time_t t) {
  std::tm tm;
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(date) + "Z";
  char zone[48];
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(date) + zone;
}

std::string Rfc3339NanoLocal(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  std::string whole = Rfc3339Local(static_cast<std::time_t>(sec));
  if (frac == 0) return whole;
  char f[16];
  std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
  std::string fs(f);
  while (fs.back() == '0') fs.pop_back();
  // The fraction goes between the seconds and the zone.
  return whole.insert(19, fs);
}

absl::StatusOr<int32_t> GetMemUsage() {
  auto text = readSelf("statm");
  if (!text.ok()) return text.status();
  auto pages = ParseResidentPages(*text);
  if (!pages.ok()) return pages.status();
  return static_cast<int32_t>((*pages * sysconf(_SC_PAGESIZE)) >> 20);
}

absl::StatusOr<double> GetCPUPercent() {
  auto sb = statAndBoot();
  if (!sb.ok()) return sb.status();
  auto now = std::chrono::duration<double>(
                 common::time::SystemClock().Now().time_since_epoch()).count();
  return CpuPercent(sb->first, ticksPerSecond(), now, sb->second);
}

absl::StatusOr<int64_t> GetThreadCount() {
  auto text = readSelf("stat");
  if (!text.ok()) return text.status();
  auto st = ParseProcSelfStat(*text);
  if (!st.ok()) return st.status();
  return st->numThreads;
}

absl::StatusOr<int64_t> GetCreateTime() {
  auto sb = statAndBoot();
  if (!sb.ok()) return sb.status();
  return CreateTime(sb->first, ticksPerSecond(), sb->second);
}

}  // namespace agent::http
