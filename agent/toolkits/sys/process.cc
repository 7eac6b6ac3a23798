/*
 * Reads process and thread figures out of /proc: it counts task entries, parses the stat and
 * status files of single processes, and matches command lines against a regular expression.
 * Parsers and formatters take text and do no I/O; thin readers build the path under the host root
 * and pass the contents on. Processes can vanish between a listing and the reads that follow it,
 * so the scans over all processes skip those that are gone. Of these calls, PgrepFull alone runs
 * under a deadline; the others block their caller for as long as the reads take.
 */
#include "agent/toolkits/sys/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>

#include "agent/toolkits/sys/deadline.h"
#include "agent/toolkits/sys/parse.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::toolkits::sys {
namespace {

namespace blog = brantle::log;

// Lets unique_ptr close the directory on every return path, the error returns included.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entry names of a directory; an entry with an empty name is reported as such.
absl::StatusOr<std::vector<std::string>> listDir(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
  if (!d) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    const std::string why = "open " + path + ": " + std::strerror(err);
    // ESRCH: a /proc entry whose process died while it was being opened.
    return err == ENOENT || err == ESRCH ? absl::NotFoundError(why) : absl::UnknownError(why);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; errno tells them apart, provided it was 0
  // beforehand.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  if (const int err = errno; err != 0) {
    const std::string why = "readdirent " + path + ": " + std::strerror(err);
    // The kernel answers ENOENT for a directory whose process died after it was opened.
    return err == ENOENT ? absl::NotFoundError(why) : absl::UnknownError(why);
  }
  return names;
}

// Tells process and thread ids from the other entries of /proc, such as "self" or "meminfo".
bool digitFirst(const std::string& s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

}  // namespace

absl::StatusOr<int32_t> Atoi(std::string_view w) {
  // Rewords the errors of ParseUint under this function's name, quoting w with its sign.
  auto err = [&](const char* why) {
    return absl::InvalidArgumentError("strconv.Atoi: parsing \"" + std::string(w) + "\": " + why);
  };
  std::string_view digits = w;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // One sign is gone by now, so a second one, as in "+-5", fails here as invalid syntax.
  auto v = ParseUint(digits);
  if (!v.ok()) {
    return v.status().code() == absl::StatusCode::kOutOfRange ? err("value out of range")
                                                              : err("invalid syntax");
  }
  // The bound on the magnitude depends on the sign: -2147483648 is accepted, 2147483648 is not.
  // The negation below is done in 64 bits, where it cannot overflow.
  if (*v > (neg ? 2147483648ull : 2147483647ull)) return err("value out of range");
  return static_cast<int32_t>(neg ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v));
}

absl::StatusOr<Process> ProcessPercentThread() {
  // A pid_max that cannot be read fails the call, whereas one that is read but does not parse
  // yields a share of 0 further down.
  auto pidMax = common::file::ToTrimString(common::file::HostPath("/proc/sys/kernel/pid_max"));
  if (!pidMax.ok()) return pidMax.status();

  const std::string proc = common::file::HostPath("/proc/");
  auto entries = listDir(proc);
  if (!entries.ok()) {
    blog::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return entries.status();
  }
  // A set, so that an id met twice in one pass, say because it was reused during the scan, counts
  // once.
  std::unordered_set<std::string> threads;
  for (const std::string& name : *entries) {
    if (name.empty()) {
      blog::ERROR("[sys][ProcessPercentThread] Read Process List error in /proc/");
      return absl::InternalError("read process list error in /proc/");
    }
    if (!digitFirst(name)) continue;
    const std::string taskDir = proc + name + "/task";
    auto tasks = listDir(taskDir);
    // A process that exited after the listing of /proc has no threads left to count; on a busy
    // host some process does so in most passes, and failing the pass would lose the figure.
    if (absl::IsNotFound(tasks.status())) continue;
    if (!tasks.ok()) {
      blog::ERRORF("[sys][ProcessPercentThread] read file %s error", taskDir.c_str());
      return tasks.status();
    }
    for (const std::string& t : *tasks) {
      if (t.empty()) {
        blog::ERRORF("[sys][ProcessPercentThread] fileList error in %s", taskDir.c_str());
        return absl::InternalError("fileList error in " + taskDir);
      }
      if (digitFirst(t)) threads.insert(t);
    }
  }
  Process p;
  // With 1500 threads and a pid_max of 32768 the share comes to about 4.58 percent.
  p.Count = static_cast<double>(threads.size());
  auto max = ParseFloat(*pidMax);
  const double limit = max.ok() ? *max : 0;
  // An unreadable limit gives 0 rather than an infinite share.
  p.UsedPercent = limit > 0 ? p.Count * 100 / limit : 0;
  return p;
}

namespace {

// The name and the words after it (words[0] is field 3, the state).
struct StatWords {
  // Both members are views into the text given to splitStat, which must outlive them; ParsePidStat
  // therefore copies the name into a string.
  std::string_view comm;
  std::vector<std::string_view> w;
};

absl::StatusOr<StatWords> splitStat(std::string_view text) {
  // Searching from both ends keeps parentheses inside the name: "7 (a) b) S 1" gives the name "a)
  // b" and the words "S" and "1".
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return absl::InvalidArgumentError("stat: no command name");
  }
  return StatWords{text.substr(open + 1, close - open - 1),
                   common::file::Fields(text.substr(close + 1))};
}

}  // namespace

absl::StatusOr<PidStat> ParsePidStat(std::string_view text) {
  auto s = splitStat(text);
  if (!s.ok()) return s.status();
  // words[0] is field 3 (the state): field n is w[n - 3].
  const auto& w = s->w;
  // The last required field is 22, at w[19], so 20 words are enough for the unconditional reads
  // below.
  if (w.size() < 20) return absl::InvalidArgumentError("stat: fewer than 22 fields");
  PidStat st;
  st.comm = std::string(s->comm);
  st.state = w[0].empty() ? '?' : w[0][0];
  // Fields 4 to 8, at w[1] to w[5]. They are parsed as signed because tpgid is -1 for a process
  // without a terminal.
  int64_t* ints[] = {&st.ppid, &st.pgrp, &st.session, &st.ttyNr, &st.tpgid};
  for (size_t i = 0; i < std::size(ints); ++i) {
    auto v = ParseInt(w[1 + i]);
    if (!v.ok()) return v.status();
    *ints[i] = *v;
  }
  // Fields 14 and 15, at w[11] and w[12].
  uint64_t* uints[] = {&st.utime, &st.stime};
  for (size_t i = 0; i < std::size(uints); ++i) {
    auto v = ParseUint(w[11 + i]);
    if (!v.ok()) return v.status();
    *uints[i] = *v;
  }
  // Field 19. Nice values run below 0, hence the signed parser.
  auto nice = ParseInt(w[16]);
  if (!nice.ok()) return nice.status();
  st.nice = *nice;
  auto threads = ParseInt(w[17]);
  if (!threads.ok()) return threads.status();
  st.numThreads = *threads;
  auto start = ParseUint(w[19]);
  if (!start.ok()) return start.status();
  st.startTime = *start;
  // Field 42 is at w[39] and needs 40 words. Unlike the fields above, a missing or malformed one
  // leaves blkioTicks empty and does not fail the parse.
  if (w.size() > 39) {
    if (auto blkio = ParseUint(w[39]); blkio.ok()) st.blkioTicks = *blkio;
  }
  return st;
}

namespace {

// A file of a /proc entry under the host root; entry is a process id or "self".
std::string procFile(const std::string& entry, const char* name) {
  return common::file::HostPath("/proc/" + entry + "/" + name);
}

absl::StatusOr<PidStat> readStat(const std::string& entry) {
  auto text = common::file::ToString(procFile(entry, "stat"));
  if (!text.ok()) return text.status();
  return ParsePidStat(*text);
}

absl::StatusOr<uint64_t> readRss(const std::string& entry) {
  auto text = common::file::ToString(procFile(entry, "status"));
  if (!text.ok()) return text.status();
  return ParseStatusRss(*text);
}

}  // namespace

absl::StatusOr<PidStat> ReadPidStat(pid_t pid) { return readStat(std::to_string(pid)); }

absl::StatusOr<PidStat> ReadSelfStat() { return readStat("self"); }

int64_t ClockTicksPerSecond() {
  // Asked once and kept for the life of the process; sysconf gives -1 on failure, which the next
  // line turns into 100.
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? hz : 100;
}

absl::StatusOr<double> Uptime() {
  auto text = common::file::ToString(common::file::HostPath("/proc/uptime"));
  if (!text.ok()) return text.status();
  auto w = common::file::Fields(*text);
  if (w.empty()) return absl::InvalidArgumentError("uptime: empty");
  return ParseFloat(w[0]);
}

absl::StatusOr<double> PidCpuSeconds(pid_t pid) {
  auto st = ReadPidStat(pid);
  if (!st.ok()) return st.status();
  // At 100 ticks per second, a utime of 250 and a stime of 50 make 3 seconds.
  return static_cast<double>(st->utime + st->stime) / static_cast<double>(ClockTicksPerSecond());
}

PidStatus ParsePidStatus(std::string_view text) {
  PidStatus st;
  (void)ForEachLine(text, [&](std::string_view line) {
    auto w = common::file::Fields(line);
    if (w.size() < 2) return;
    // The line lists the real, effective, saved and filesystem user ids in that order, so w[2] is
    // the effective one.
    if (w[0] == "Uid:" && w.size() >= 3) {
      if (auto v = ParseUint(w[2]); v.ok()) st.euid = static_cast<uint32_t>(*v);
      return;
    }
    uint64_t* kb = nullptr;
    if (w[0] == "VmSize:") {
      kb = &st.vmSizeKb;
    } else if (w[0] == "VmRSS:") {
      kb = &st.vmRssKb;
      // Set as soon as the line is seen and withdrawn below if its value does not parse.
      st.hasRss = true;
    } else if (w[0] == "VmLck:") {
      kb = &st.vmLckKb;
    } else {
      return;
    }
    auto v = ParseUint(w[1]);
    if (v.ok()) {
      *kb = *v;
    } else if (kb == &st.vmRssKb) {
      // A failed VmRSS is recorded because its 0 would otherwise pass for a real size; the other
      // fields just stay 0.
      st.hasRss = false;
      st.rssError = v.status();
    }
  });
  return st;
}

absl::StatusOr<uint64_t> ParseStatusRss(std::string_view text) {
  PidStatus st = ParsePidStatus(text);
  // Checked before hasRss, which is false in this case too: a malformed value must not be reported
  // as a missing line.
  if (!st.rssError.ok()) return st.rssError;
  if (!st.hasRss) return absl::NotFoundError("status: no VmRSS line");
  // The file gives KiB: 2048 becomes 2097152 bytes.
  return st.vmRssKb * 1024;
}

absl::StatusOr<uint64_t> PidRss(pid_t pid) { return readRss(std::to_string(pid)); }

absl::StatusOr<uint64_t> SelfRss() { return readRss("self"); }

int64_t CountDirEntries(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return 0;
  int64_t lines = 0;
  while (dirent* e = ::readdir(d.get())) {
    ++lines;
    // Each line feed inside a name adds a line, as it would for wc: "a\nb" counts as 2.
    for (const char* p = e->d_name; *p != '\0'; ++p) lines += *p == '\n';
  }
  return lines;
}

int64_t PidFdCount(std::string_view pid) {
  // "." and ".." are part of the count, so a process with three open descriptors gives 5.
  return CountDirEntries(common::file::HostPath("/proc/" + std::string(pid) + "/fd/"));
}

namespace {

// 131072 bytes. argumentsLine cuts a text of this size to 131071, so the reader must be able to
// deliver the full amount for the cut to apply.
constexpr size_t kCmdlineMax = 128 * 1024;

void escapeControls(std::string& s) {
  for (char& c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would test as below 0x20 without
    // the cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
}

}  // namespace

std::string ControlsAsQuestionMarks(std::string_view s) {
  std::string out(s);
  escapeControls(out);
  return out;
}

namespace {

// The arguments as one line, or nothing when there are none.
std::optional<std::string> argumentsLine(std::string_view raw) {
  // A buffer filled to the brim loses its last byte to the terminator.
  if (raw.size() >= kCmdlineMax) raw = raw.substr(0, kCmdlineMax - 1);
  std::string s(raw);
  // Marks the end of the last non-empty argument. "ls\0-l\0" has 6 bytes and an end of 5; the
  // inner NUL becomes a space, the last one is cut off, and "ls -l" remains.
  size_t end = s.size();
  while (end > 0 && s[end - 1] == '\0') --end;
  for (size_t i = 0; i < end; ++i) {
    if (s[i] == '\n' || s[i] == '\0') s[i] = ' ';
  }
  // The loop stops at end, so s can finish in a space here only if it had no trailing NUL.
  // Dropping that space makes s shorter than end, and the min below keeps resize from padding it
  // with a NUL again.
  if (!s.empty() && s.back() == ' ') s.pop_back();
  s.resize(std::min(end, s.size()));
  if (s.empty()) return std::nullopt;
  // Has to follow the loop above, or the separators and line feeds would turn into '?' instead of
  // spaces.
  escapeControls(s);
  return s;
}

std::string bracketed(const PidStat& stat) {
  std::string comm = stat.comm;
  // Works on a copy, so the caller's stat keeps the name as it was read.
  escapeControls(comm);
  std::string out = "[" + comm + "]";
  if (stat.state == 'Z') out += " <defunct>";
  return out;
}

// The bytes of /proc/<pid>/cmdline, at most kCmdlineMax.
absl::StatusOr<std::string> readRawCmdline(pid_t pid) {
  const std::string path = common::file::HostPath("/proc/" + std::to_string(pid) + "/cmdline");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::NotFoundError("open " + path + ": " + std::strerror(errno));
  std::string raw;
  char chunk[4096];
  // One read may return less than the whole text, so the loop goes on until a read gives nothing.
  // A read error also ends it and keeps the bytes gathered so far.
  while (raw.size() < kCmdlineMax) {
    ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    raw.append(chunk, static_cast<size_t>(r));
  }
  ::close(fd);
  // After short reads the last chunk can carry raw past the maximum.
  if (raw.size() > kCmdlineMax) raw.resize(kCmdlineMax);
  return raw;
}

}  // namespace

std::string CommandLine(std::string_view raw, const PidStat& stat) {
  auto args = argumentsLine(raw);
  // Empty input, or input made of NULs alone, has no arguments and falls back to the name from
  // stat.
  return args ? std::move(*args) : bracketed(stat);
}

absl::StatusOr<std::string> ReadCommandLine(pid_t pid, const PidStat& stat) {
  auto raw = readRawCmdline(pid);
  if (!raw.ok()) return raw.status();
  return CommandLine(*raw, stat);
}

std::optional<int64_t> PidAgeSeconds(pid_t pid) {
  auto st = ReadPidStat(pid);
  auto up = Uptime();
  if (!st.ok() || !up.ok()) return std::nullopt;
  // Both sides are cut to whole seconds before the subtraction: an uptime of 1000.9 and a start at
  // tick 25050, with 100 ticks per second, give 1000 - 250 = 750.
  return static_cast<int64_t>(*up) -
         static_cast<int64_t>(st->startTime / static_cast<uint64_t>(ClockTicksPerSecond()));
}

absl::StatusOr<std::vector<pid_t>> ListPids() {
  auto names = listDir(common::file::HostPath("/proc"));
  if (!names.ok()) return names.status();
  std::vector<pid_t> pids;
  for (const std::string& n : *names) {
    if (!digitFirst(n)) continue;
    auto v = Atoi(n);
    // A name that starts with a digit but is no 32-bit number, such as "12ab", is dropped without
    // an error, and so is 0.
    if (v.ok() && *v > 0) pids.push_back(*v);
  }
  return pids;
}

absl::StatusOr<std::vector<pid_t>> PgrepFull(const std::string& pattern,
                                             std::chrono::milliseconds limit) {
  // The scan may outlive this call (deadline.h), so it shares the compiled pattern.
  struct Compiled {
    regex_t re;
    // Tells the destructor whether re was compiled; regfree must not run on a pattern that regcomp
    // refused.
    bool ok = false;
    ~Compiled() {
      if (ok) ::regfree(&re);
    }
  };
  auto owned = std::make_shared<Compiled>();
  // Only match or no match is needed, so REG_NOSUB leaves out positions and regexec below is given
  // no match array.
  if (int rc = ::regcomp(&owned->re, pattern.c_str(), REG_EXTENDED | REG_NOSUB); rc != 0) {
    char msg[256];
    ::regerror(rc, &owned->re, msg, sizeof msg);
    return absl::InvalidArgumentError(std::string("regex: ") + msg);
  }
  owned->ok = true;
  // The lambda holds its own reference to the pattern and captures nothing else, so a scan still
  // running after the deadline touches no local of this call. The last holder frees the pattern.
  auto found = WithDeadline<absl::StatusOr<std::vector<pid_t>>>(
      limit, [owned]() -> absl::StatusOr<std::vector<pid_t>> {
        auto pids = ListPids();
        if (!pids.ok()) return pids.status();
        std::vector<pid_t> out;
        for (pid_t pid : *pids) {
          // The arguments first: the name is needed only without them (a kernel thread, a
          // zombie), which saves a read per process.
          auto raw = readRawCmdline(pid);
          if (!raw.ok()) continue;  // gone since the listing
          auto line = argumentsLine(*raw);
          // No arguments: the name and state come from stat, and a process that vanished between
          // the two reads is skipped.
          if (!line) {
            auto st = ReadPidStat(pid);
            if (!st.ok()) continue;
            line = bracketed(*st);
          }
          if (::regexec(&owned->re, line->c_str(), 0, nullptr, 0) == 0) out.push_back(pid);
        }
        return out;
      });
  // An empty result means the time ran out. A failed listing of /proc arrives as a status inside
  // found and is returned below.
  if (!found) {
    return absl::DeadlineExceededError("read " + common::file::HostPath("/proc") +
                                       " failed: no answer within " +
                                       std::to_string(limit.count()) + " ms");
  }
  return std::move(*found);
}

}  // namespace agent::toolkits::sys
