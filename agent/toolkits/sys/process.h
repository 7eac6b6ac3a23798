// Task counts and per-process figures read from /proc under the host root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::toolkits::sys {

struct Process {
  double Count = 0;        // threads of all processes
  double UsedPercent = 0;  // Count * 100 / pid_max
};

// A signed decimal integer that fits 32 bits, as a process id; errors read
// `strconv.Atoi: parsing "w": invalid syntax` (or `value out of range`).
absl::StatusOr<int32_t> Atoi(std::string_view w);

// Counts every thread of every process against the kernel's pid_max. A process that exits
// between the listing of /proc and the listing of its task directory is passed over; any other
// failure to list a task directory fails the whole call.
absl::StatusOr<Process> ProcessPercentThread();

// The fields of a /proc/<pid>/stat text that the readers use. The command name may hold spaces
// and parentheses, so the fields are counted after its last ')'.
struct PidStat {
  std::string comm;  // between the first '(' and the last ')'
  char state = '?';
  int64_t ppid = 0, pgrp = 0, session = 0, ttyNr = 0, tpgid = 0;
  uint64_t utime = 0, stime = 0;  // clock ticks
  int64_t nice = 0, numThreads = 0;
  uint64_t startTime = 0;  // clock ticks after boot
  // Clock ticks spent waiting for block I/O (field 42); absent from a shorter line or when the
  // field does not parse, as kernels before delay accounting end earlier.
  std::optional<uint64_t> blkioTicks;
};
// Needs every field up to startTime (22); the only parser of these files.
absl::StatusOr<PidStat> ParsePidStat(std::string_view text);
// /proc/<pid>/stat under the host root.
absl::StatusOr<PidStat> ReadPidStat(pid_t pid);
// /proc/self/stat under the host root: with the host's /proc mounted elsewhere, "self" still
// names the reader, whatever process id the reader has there.
absl::StatusOr<PidStat> ReadSelfStat();
// The kernel's clock ticks per second (USER_HZ), 100 when it cannot be had.
int64_t ClockTicksPerSecond();
// The seconds since boot (the first number of /proc/uptime).
absl::StatusOr<double> Uptime();
// The CPU time the process has consumed so far (utime + stime), in seconds.
absl::StatusOr<double> PidCpuSeconds(pid_t pid);

// The fields of a /proc/<pid>/status text that the readers use; absent ones stay 0 (a kernel
// thread has no Vm lines).
struct PidStatus {
  uint32_t euid = 0;
  uint64_t vmSizeKb = 0, vmRssKb = 0, vmLckKb = 0;
  bool hasRss = false;
  absl::Status rssError;  // a VmRSS value that does not parse
};
PidStatus ParsePidStatus(std::string_view text);
// VmRSS of a /proc/<pid>/status text, in bytes.
absl::StatusOr<uint64_t> ParseStatusRss(std::string_view text);
// The process's resident set size in bytes, from its status file: the one reader of a process's
// memory use.
absl::StatusOr<uint64_t> PidRss(pid_t pid);
// PidRss of /proc/self (see ReadSelfStat).
absl::StatusOr<uint64_t> SelfRss();

// What `ls -f <dir>|wc -l` prints: every entry, "." and ".." included (a name holding line feeds
// counts once per line); 0 when the directory cannot be read, as the pipeline gives then.
int64_t CountDirEntries(const std::string& dir);
// CountDirEntries of /proc/<pid>/fd/.
int64_t PidFdCount(std::string_view pid);

// s with every control character (below 0x20, and 0x7f) as '?', as ps and top print names.
std::string ControlsAsQuestionMarks(std::string_view s);

// A command line as pgrep -f matches it and ps prints it: the arguments joined by spaces (a line
// feed in them becomes a space too, trailing empty arguments go), other control characters as
// '?', at most 131071 bytes; when there are no arguments (a kernel thread, a zombie, a process
// that cleared them) "[comm]", with " <defunct>" for a zombie. Bytes from 0x80 up are kept, as
// a UTF-8 locale keeps valid text.
std::string CommandLine(std::string_view rawCmdline, const PidStat& stat);
// /proc/<pid>/cmdline as CommandLine gives it. The read waits on the process's memory lock: it
// may block while that process is stuck in the kernel (see deadline.h).
absl::StatusOr<std::string> ReadCommandLine(pid_t pid, const PidStat& stat);

// What `echo $(($(date +%s) - $(date -d "$(ps -p <pid> -o lstart|grep -v STARTED)" +%s)))`
// prints for a running process: the whole seconds since it started (the uptime's whole seconds
// less the start's). Nothing for a process that is gone: there the pipeline read the empty start
// as today's midnight and printed the seconds since then, which is no age at all.
std::optional<int64_t> PidAgeSeconds(pid_t pid);

// The numeric entries of /proc under the host root, in the order the kernel lists them.
absl::StatusOr<std::vector<pid_t>> ListPids();

// The processes (not threads) whose CommandLine an extended regular expression matches, in
// /proc order: `pgrep -f pattern` read directly. A process that exits during the scan is left
// out. The whole scan is bounded by limit; DeadlineExceeded when it overran.
absl::StatusOr<std::vector<pid_t>> PgrepFull(const std::string& pattern,
                                             std::chrono::milliseconds limit);

}  // namespace agent::toolkits::sys
