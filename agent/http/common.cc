/*
 * Turns the process's raw stat fields into CPU use, start time and thread count, and formats times
 * as RFC 3339 text. The Get functions ask the sys readers on each call and pass their errors up.
 * CpuPercent and CreateTime do the arithmetic purely on the values handed to them, with no clock
 * or file access.
 */
#include "agent/http/common.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "agent/toolkits/sys/procstat.h"
#include "common/time/clock.h"

namespace agent::http {
namespace {

namespace sys = toolkits::sys;

// ok() has to be tested first: on a failed read there is no PidStat whose blkioTicks could be
// looked at.
absl::StatusOr<sys::PidStat> selfStat() {
  auto st = sys::ReadSelfStat();
  if (st.ok() && !st->blkioTicks) return absl::InvalidArgumentError("stat: too few fields");
  return st;
}

absl::StatusOr<std::pair<sys::PidStat, int64_t>> statAndBoot() {
  auto st = selfStat();
  if (!st.ok()) return st.status();
  auto boot = sys::BootTime();
  if (!boot.ok()) return boot.status();
  return std::make_pair(*std::move(st), *boot);
}

}  // namespace

int64_t CreateTime(const sys::PidStat& st, int64_t ticksPerSecond, int64_t bootTime) {
  // With bootTime 1700000000, startTime 12345 and 100 ticks per second this is 1700000000000 +
  // 123450 ms, which gives 1700000123 seconds.
  int64_t ms = bootTime * 1000 + static_cast<int64_t>(st.startTime) * 1000 / ticksPerSecond;
  return ms / 1000;
}

double CpuPercent(const sys::PidStat& st, int64_t ticksPerSecond, double nowUnix,
                  int64_t bootTime) {
  double cpu = static_cast<double>(st.utime + st.stime + st.blkioTicks.value_or(0)) /
               static_cast<double>(ticksPerSecond);
  double created = static_cast<double>(bootTime) +
                   static_cast<double>(st.startTime) / static_cast<double>(ticksPerSecond);
  // nowUnix must be wall-clock time, since created counts from the Unix epoch. 200 ticks at 100
  // per second over 300 seconds alive give 0.67.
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
  // The sign is taken before labs drops it, so that hours and minutes both divide as positive
  // numbers: -12600 becomes "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(date) + zone;
}

std::string Rfc3339NanoLocal(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction. -0.25 s
  // gives sec 0 and frac -250000000, which becomes sec -1 and frac 750000000.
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
  auto rss = sys::SelfRss();
  if (!rss.ok()) return rss.status();
  return static_cast<int32_t>(*rss >> 20);
}

absl::StatusOr<double> GetCPUPercent() {
  auto sb = statAndBoot();
  if (!sb.ok()) return sb.status();
  auto now =
      std::chrono::duration<double>(common::time::SystemClock().Now().time_since_epoch()).count();
  return CpuPercent(sb->first, sys::ClockTicksPerSecond(), now, sb->second);
}

absl::StatusOr<int64_t> GetThreadCount() {
  auto st = selfStat();
  if (!st.ok()) return st.status();
  return st->numThreads;
}

absl::StatusOr<int64_t> GetCreateTime() {
  auto sb = statAndBoot();
  if (!sb.ok()) return sb.status();
  return CreateTime(sb->first, sys::ClockTicksPerSecond(), sb->second);
}

}  // namespace agent::http
