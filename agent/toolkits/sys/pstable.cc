/*
 * Builds a text table of the running processes from /proc. ProcessTable reads the system-wide
 * figures once into a TableClock, lists the process ids, reads three files for each process and
 * has ProcessTableLine format them, all inside one call bounded by a deadline. ProcessTableLine
 * does no reading of its own, so its output depends only on its arguments and the local time zone
 * and locale. The header and the lines set their column widths separately and must be changed
 * together.
 */
#include "agent/toolkits/sys/pstable.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>

#include "agent/toolkits/sys/deadline.h"
#include "agent/toolkits/sys/meminfo.h"
#include "agent/toolkits/sys/parse.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::toolkits::sys {
namespace {

// As much as the runner kept of a command's output.
constexpr size_t kMaxTable = 16u << 20;

// Pads but never cuts: pad("7", 3, false) gives two blanks and the 7, and text already at the
// width comes back whole.
std::string pad(std::string s, size_t width, bool left) {
  if (s.size() >= width) return s;
  return left ? s + std::string(width - s.size(), ' ') : std::string(width - s.size(), ' ') + s;
}

// The terminal name of a tty_nr for the three kinds a process's controlling terminal is in
// practice; any other device shows as "?".
std::string ttyName(int64_t ttyNr) {
  // 0 means the process has no controlling terminal.
  if (ttyNr == 0) return "?";
  const auto dev = static_cast<uint64_t>(ttyNr);
  // The major number sits in bits 8 to 19; the minor is split between bits 0 to 7 and 20 to 31.
  // 34817 is 0x8801: major 136, minor 1, so "pts/1".
  const uint64_t major = (dev >> 8) & 0xfff;
  const uint64_t minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
  // Each of the eight majors holds 256 terminals, so major 137 with minor 2 is "pts/258".
  if (major >= 136 && major <= 143) return "pts/" + std::to_string((major - 136) * 256 + minor);
  if (major == 4 && minor < 64) return "tty" + std::to_string(minor);
  if (major == 4) return "ttyS" + std::to_string(minor - 64);
  return "?";
}

// Flags follow the state letter in a fixed order: a sleeping session leader in its terminal's
// foreground process group shows as "Ss+".
std::string stateFlags(pid_t pid, const PidStat& st, const PidStatus& status) {
  std::string s(1, st.state);
  if (st.nice < 0) s += '<';
  if (st.nice > 0) s += 'N';
  if (status.vmLckKb > 0) s += 'L';
  if (st.session == pid) s += 's';
  if (st.numThreads > 1) s += 'l';
  if (st.pgrp == st.tpgid) s += '+';
  return s;
}

// Today: "HH:MM"; another day this year: "MonDD"; another year: "YYYY".
std::string startText(time_t start, time_t now) {
  tm p{}, n{};
  ::localtime_r(&start, &p);
  ::localtime_r(&now, &n);
  const char* fmt = "%H:%M";
  if (n.tm_yday != p.tm_yday) fmt = "%b%d";
  // Tested last so that it overrides the day check, and the same day of another year still shows
  // the year.
  if (n.tm_year != p.tm_year) fmt = "%Y";
  char buf[32];
  size_t len = std::strftime(buf, sizeof buf, fmt, &p);
  return std::string(buf, len);
}

}  // namespace

std::string ProcessTableHeader(int pidWidth) {
  return pad("USER", 8, true) + " " + pad("PID", pidWidth, false) +
         " %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND";
}

std::string TableUser(uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // An unknown uid returns 0 with found left null, so both tests are needed; an entry too big for
  // buf returns an error and also shows as the number.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return std::to_string(uid);
  }
  std::string name = found->pw_name;
  if (name.size() <= 8) return name;
  // Cut only before a one-byte character, else the number (a name is never cut mid-character).
  if (static_cast<unsigned char>(name[6]) < 127) return name.substr(0, 7) + "+";
  return std::to_string(uid);
}

std::string ProcessTableLine(pid_t pid, const PidStat& st, const PidStatus& status,
                             const std::string& user, const std::string& command,
                             const TableClock& c) {
  // The tick rate is a divisor below, and sysconf reports failure as -1.
  const long hz = c.hz > 0 ? c.hz : 100;
  const uint64_t ticks = st.utime + st.stime;
  const double startSec = static_cast<double>(st.startTime) / static_cast<double>(hz);
  // A start later than the uptime reading counts as no elapsed time, which gives 0.0 instead of a
  // negative share.
  const double elapsed = c.uptime >= startSec ? c.uptime - startSec : 0;
  // Whole tenths of a percent from whole milliseconds of CPU over fractional seconds, as ps.
  const auto pcpu = static_cast<unsigned long long>(
      elapsed > 0 ? static_cast<double>(ticks * 1000ull / static_cast<uint64_t>(hz)) / elapsed : 0);
  char cpu[32];
  // pcpu is in tenths: 250 ticks at 100 Hz over 100 seconds are 2500 ms / 100 = 25, shown as
  // "2.5". From 100% up the tenth is dropped to stay within four columns, so 1234 shows as "123".
  if (pcpu > 999) {
    std::snprintf(cpu, sizeof cpu, "%llu", pcpu / 10);
  } else {
    std::snprintf(cpu, sizeof cpu, "%llu.%llu", pcpu / 10, pcpu % 10);
  }
  // Also in tenths: 512000 of 8192000 KiB gives 62, shown as "6.2". An unknown memory total gives
  // 0.
  unsigned long long pmem = c.memTotalKb ? status.vmRssKb * 1000ull / c.memTotalKb : 0;
  if (pmem > 999) pmem = 999;
  char mem[32];
  std::snprintf(mem, sizeof mem, "%2llu.%llu", pmem / 10, pmem % 10);
  // Minutes are not carried into hours: 3725 seconds of CPU show as "62:05".
  const unsigned long long cpuSec = ticks / static_cast<uint64_t>(hz);
  char time[32];
  std::snprintf(time, sizeof time, "%3llu:%02llu", cpuSec / 60, cpuSec % 60);
  // ps takes the boot time once as now minus the whole seconds of uptime.
  const time_t boot = c.now - static_cast<time_t>(c.uptime);
  const time_t start = boot + static_cast<time_t>(st.startTime / static_cast<uint64_t>(hz));

  std::string line = pad(user, 8, true);
  line += " " + pad(std::to_string(pid), static_cast<size_t>(c.pidWidth), false);
  line += " " + pad(cpu, 4, false);
  line += " " + pad(mem, 4, false);
  line += " " + pad(std::to_string(status.vmSizeKb), 6, false);
  line += " " + pad(std::to_string(status.vmRssKb), 5, false);
  line += " " + pad(ttyName(st.ttyNr), 8, true);
  line += " " + pad(stateFlags(pid, st, status), 4, true);
  line += " " + pad(startText(start, c.now), 5, false);
  line += " " + pad(time, 6, false);
  // The command goes last and unpadded because it may hold blanks of its own, which would shift
  // any word after it.
  line += " " + command;
  return line;
}

// The lambda captures nothing, so it holds no reference to this call's frame. An empty table means
// the limit passed; a table holding an error means the listing failed.
absl::StatusOr<std::string> ProcessTable(std::chrono::milliseconds limit) {
  auto table =
      WithDeadline<absl::StatusOr<std::string>>(limit, []() -> absl::StatusOr<std::string> {
        TableClock c;
        // Read once, next to the uptime, because the boot time is the difference of the two and
        // all lines should share it.
        c.now = ::time(nullptr);
        c.hz = ::sysconf(_SC_CLK_TCK);
        // A failed read here does not fail the table: the defaults stay, so without an uptime %CPU
        // is 0.0 and without a memory total %MEM is 0.0.
        if (auto up = Uptime(); up.ok()) c.uptime = *up;
        if (auto mem = MemInfo(); mem.ok()) c.memTotalKb = mem->MemTotal;
        if (auto max =
                common::file::ToTrimString(common::file::HostPath("/proc/sys/kernel/pid_max"));
            max.ok() && !max->empty()) {
          // A pid_max of 4194304 makes the column seven wide.
          c.pidWidth = static_cast<int>(max->size());
        }
        auto pids = ListPids();
        if (!pids.ok()) return pids.status();
        std::string out = ProcessTableHeader(c.pidWidth) + "\n";
        // Caches names by effective uid, so the user database is asked once per user and not once
        // per process.
        std::map<uint32_t, std::string> users;
        for (pid_t pid : *pids) {
          auto st = ReadPidStat(pid);
          if (!st.ok()) continue;  // gone since the listing
          auto statusText = common::file::ToString(
              common::file::HostPath("/proc/" + std::to_string(pid) + "/status"));
          if (!statusText.ok()) continue;
          auto command = ReadCommandLine(pid, *st);
          if (!command.ok()) continue;
          PidStatus status = ParsePidStatus(*statusText);
          auto u = users.find(status.euid);
          if (u == users.end()) u = users.emplace(status.euid, TableUser(status.euid)).first;
          out += ProcessTableLine(pid, *st, status, u->second, *command, c);
          out += '\n';
          // Checked after a whole line is added, so the table never ends in the middle of one.
          if (out.size() > kMaxTable) break;
        }
        return out;
      });
  absl::StatusOr<std::string> out =
      table ? std::move(*table)
            : absl::DeadlineExceededError("no answer within " + std::to_string(limit.count()) +
                                          " ms");
  if (!out.ok()) {
    // Where `ps aux` failed or overran, its runner logged at ERROR.
    brantle::log::ERRORF("[sys][ProcessTable] read %s failed: %s",
                         common::file::HostPath("/proc").c_str(),
                         std::string(out.status().message()).c_str());
  }
  return out;
}

}  // namespace agent::toolkits::sys
