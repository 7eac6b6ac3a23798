#include "agent/toolkits/sys/klog.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "agent/toolkits/sys/follower.h"
#include "agent/toolkits/sys/klog_pattern.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"
#include "common/text/escape.h"

namespace agent::toolkits::sys {
namespace {

namespace blog = brantle::log;

// A pattern that backtracks without end costs a bounded amount of work per line and then
// counts as no match.
constexpr uint32_t kMatchLimit = 1000000;

// A keyword that keeps hitting the match limit is logged at most this often.
constexpr auto kMatchLimitLogEvery = std::chrono::hours(1);

// How far ahead of now a kernel.record may be and still be trusted, in seconds.
constexpr int64_t kRecordAhead = 86400;

constexpr const char* kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};

int monthIndex(std::string_view m) {
  if (m.size() != 3) return -1;
  char low[3];
  for (int i = 0; i < 3; ++i) low[i] = static_cast<char>(m[i] | 0x20);
  for (int i = 0; i < 12; ++i) {
    if (std::memcmp(low, kMonths[i], 3) == 0) return i;
  }
  return -1;
}

bool digits(std::string_view s, int* out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysIn(int month, int year) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && leap(year) ? 29 : kDays[month];
}

// An unanchored search for "\[\d+\.\d+\]".
bool hasUptimeStamp(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '[') continue;
    size_t j = i + 1;
    size_t a = j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == a || j >= s.size() || s[j] != '.') continue;
    size_t b = ++j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == b || j >= s.size() || s[j] != ']') continue;
    return true;
  }
  return false;
}

// The keyword patterns of one version of the list, compiled.
class Matcher {
 public:
  ~Matcher() { clear(); }

  // REQUIRES: mu held.
  std::pair<std::string, bool> Match(std::string_view message, const config::KlogConfCache& conf) {
    uint64_t version = 0;
    auto items = conf.Items(&version);
    if (items->empty()) {
      blog::ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
      return {"", false};
    }
    if (owner_ != &conf || version != version_ || items != items_) rebuild(conf, version, items);
    auto subject = reinterpret_cast<PCRE2_SPTR>(message.data());
    for (size_t i = 0; i < pats_.size(); ++i) {
      const Pat& p = pats_[i];
      if (p.code == nullptr) continue;
      int rc = pcre2_match(p.code, subject, message.size(), 0, 0, p.md, ctx_);
      // rc 0: matched, with more groups than the match data holds. Negative: no match, or a
      // limit hit (match, depth, heap or JIT stack), which counts as none.
      if (rc >= 0) return {(*items_)[i].Name, true};
      if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
          rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        limitHit((*items_)[i].Name);
      }
    }
    return {"", false};
  }

  std::mutex mu;

 private:
  struct Pat {
    pcre2_code* code = nullptr;
    pcre2_match_data* md = nullptr;
  };

  // REQUIRES: mu held.
  void limitHit(const std::string& name) {
    KlogStatistics().MatchLimitNum.fetch_add(1, std::memory_order_relaxed);
    auto now = std::chrono::steady_clock::now();
    auto [it, first] = limitLogged_.try_emplace(name, now);
    if (!first && now - it->second < kMatchLimitLogEvery) return;
    it->second = now;
    blog::WARNF(
        "[sys][errorKeywordMatch] keyword %s hit the match limit of %u steps on a line: counted "
        "as no match (logged once an hour per keyword)",
        common::text::EscapeControl(name).c_str(), kMatchLimit);
  }

  void clear() {
    for (Pat& p : pats_) {
      if (p.md) pcre2_match_data_free(p.md);
      if (p.code) pcre2_code_free(p.code);
    }
    pats_.clear();
  }

  void rebuild(const config::KlogConfCache& conf, uint64_t version,
               std::shared_ptr<const std::vector<config::KlogConf>> items) {
    clear();
    if (ctx_ == nullptr) {
      ctx_ = pcre2_match_context_create(nullptr);
      pcre2_set_match_limit(ctx_, kMatchLimit);
    }
    for (const auto& item : *items) {
      auto refused = [&](const char* why, size_t offset) {
        blog::ERRORF(
            "[sys][errorKeywordMatch] keyword %s does not compile, it never matches: %s "
            "at offset %d",
            common::text::EscapeControl(item.Name).c_str(), why, static_cast<int>(offset));
      };
      Pat p;
      size_t at = 0;
      auto pattern = TranslateKeyword(item.Name, &at);
      if (!pattern.ok()) {
        refused(std::string(pattern.status().message()).c_str(), at);
        pats_.push_back(p);
        continue;
      }
      int err = 0;
      PCRE2_SIZE off = 0;
      // MATCH_INVALID_UTF: a line with a stray byte (a driver printing binary) still matches
      // in its valid parts instead of failing the whole search.
      p.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern->data()), pattern->size(),
                             PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
      if (p.code == nullptr) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        refused(reinterpret_cast<const char*>(msg), off);
      } else {
        pcre2_jit_compile(p.code, PCRE2_JIT_COMPLETE);  // the interpreter serves where JIT cannot
        p.md = pcre2_match_data_create_from_pattern(p.code, nullptr);
      }
      pats_.push_back(p);
    }
    // Only keywords of the list held are remembered: the map stays the list's size.
    for (auto it = limitLogged_.begin(); it != limitLogged_.end();) {
      bool kept = false;
      for (const auto& item : *items) kept = kept || item.Name == it->first;
      it = kept ? std::next(it) : limitLogged_.erase(it);
    }
    owner_ = &conf;
    version_ = version;
    items_ = std::move(items);
  }

  const config::KlogConfCache* owner_ = nullptr;
  uint64_t version_ = 0;
  std::shared_ptr<const std::vector<config::KlogConf>> items_;
  std::vector<Pat> pats_;  // one per item of items_, same order
  // When each keyword's match-limit line was last written.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> limitLogged_;
  pcre2_match_context* ctx_ = nullptr;
};

Matcher& matcher() {
  static auto* m = new Matcher();
  return *m;
}

}  // namespace

KlogStats& KlogStatistics() {
  static auto* s = new KlogStats();
  return *s;
}

void kernelLogAlarm::appendData(std::string name) {
  std::lock_guard<std::mutex> lock(mu_);
  Items_.push_back(std::move(name));
}

size_t kernelLogAlarm::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return Items_.size();
}

std::unique_ptr<kernelLogAlarm> InitKernelLogCollector() {
  return std::make_unique<kernelLogAlarm>();
}

kernelLogAlarm& KernelLogCollector() {
  static kernelLogAlarm* a = InitKernelLogCollector().release();
  return *a;
}

absl::StatusOr<int64_t> formatTime(std::string_view month, std::string_view day,
                                   std::string_view clock, common::time::Clock::TimePoint now) {
  auto bad = [&] {
    return absl::InvalidArgumentError("parsing time \"" + std::string(month) + " " +
                                      std::string(day) + " " + std::string(clock) + "\"");
  };
  int mon = monthIndex(month);
  if (mon < 0) return bad();
  if (!day.empty() && day[0] == ' ') day.remove_prefix(1);
  int mday = 0;
  if (day.size() > 2 || !digits(day, &mday) || mday < 1 || mday > 31) return bad();
  int h = 0, m = 0, s = 0;
  if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':' || !digits(clock.substr(0, 2), &h) ||
      !digits(clock.substr(3, 2), &m) || !digits(clock.substr(6, 2), &s) || h > 23 || m > 59 ||
      s > 59) {
    return bad();
  }
  const std::time_t nowT = std::chrono::system_clock::to_time_t(now);
  std::tm local;
  localtime_r(&nowT, &local);
  auto at = [&](int year) -> absl::StatusOr<int64_t> {
    if (mday > daysIn(mon, year)) return bad();
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = mday;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
  };
  const int year = local.tm_year + 1900;
  auto t = at(year);
  // The line carries no year. One from late December read in early January would otherwise
  // land eleven months ahead, and every later line would count as older than the record.
  if (t.ok() && *t > static_cast<int64_t>(nowT) + 86400) return at(year - 1);
  return t;
}

std::optional<klogInfo> analysisKlogString(std::string_view line,
                                           common::time::Clock::TimePoint now) {
  // Fields split at every single space; the offsets let the message be a piece of the line.
  std::vector<std::string_view> f;
  std::vector<size_t> start;
  size_t pos = 0;
  for (;;) {
    size_t sp = line.find(' ', pos);
    start.push_back(pos);
    if (sp == std::string_view::npos) {
      f.push_back(line.substr(pos));
      break;
    }
    f.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (f.size() < 6) return std::nullopt;
  const size_t shift = f[1].empty() ? 1 : 0;
  std::string_view facility = f[4 + shift];
  facility = facility.substr(0, facility.find(':'));
  if (facility != "kernel") return std::nullopt;
  auto ts = formatTime(f[0], f[1 + shift], f[2 + shift], now);
  if (!ts.ok()) return std::nullopt;
  if (f.size() <= 5 + shift) return std::nullopt;
  size_t first = hasUptimeStamp(f[5 + shift]) ? 6 + shift : 5 + shift;
  klogInfo info;
  info.timeStamp = *ts;
  info.facility = "kernel";
  if (first < f.size()) info.message = std::string(line.substr(start[first]));
  return info;
}

std::pair<std::string, bool> errorKeywordMatch(std::string_view message,
                                               const config::KlogConfCache& conf) {
  Matcher& m = matcher();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.Match(message, conf);
}

std::pair<std::string, bool> errorKeywordMatch(std::string_view message) {
  return errorKeywordMatch(message, config::KlogConfPointer());
}

absl::Status writeDateToFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777);
  if (fd < 0) return absl::ErrnoToStatus(errno, "open " + path);
  ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
  if (n != static_cast<ssize_t>(text.size())) {
    absl::Status st = absl::ErrnoToStatus(n < 0 ? errno : EIO, "write " + path);
    ::close(fd);
    blog::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %s\n",
                 std::string(st.message()).c_str());
    return st;
  }
  // Whatever stood after the new text (a longer old record, a hand edit) would be read back as
  // part of the number.
  (void)::ftruncate(fd, static_cast<off_t>(text.size()));
  ::close(fd);
  return absl::OkStatus();
}

absl::StatusOr<int64_t> readOrWriteData(int64_t value, int option, const std::string& path) {
  if (option == 1) {
    absl::Status st = writeDateToFile(path, std::to_string(value));
    if (!st.ok()) return st;
    return value;
  }
  if (option != 0) return absl::InvalidArgumentError("bad option");
  auto text = common::file::ToString(path);
  if (!text.ok() || text->empty()) {
    blog::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %s\n",
                 text.ok() ? "<nil>" : std::string(text.status().message()).c_str());
    if (!text.ok()) return text.status();
    return 0;
  }
  std::string_view first(*text);
  // A record written by hand or by another tool ends in a line feed; read as part of the
  // number it would give 0, and the whole system log would be replayed.
  first = first.substr(0, first.find_first_of(" \t\r\n"));
  std::string_view num = first;
  if (num.size() > 1 && num[0] == '+' && num[1] != '-') num.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (num.empty() || ec != std::errc() || ptr != num.data() + num.size()) {
    std::string err = "strconv.ParseInt: parsing \"" + std::string(first) + "\": invalid syntax";
    blog::ERRORF("[sys][readOrWriteData] time string(byte[]) to int64 failed,error: %s\n",
                 err.c_str());
    return absl::InvalidArgumentError(err);
  }
  return v;
}

void CollectKernelLog(const std::string& dir, KlogOptions opts) {
  common::time::Clock& clock = opts.clock ? *opts.clock : common::time::SystemClock();
  config::KlogConfCache& conf = opts.conf ? *opts.conf : config::KlogConfPointer();
  std::atomic<bool>& inited = opts.inited ? *opts.inited : config::KlogConfInited();
  kernelLogAlarm& alarm = opts.alarm ? *opts.alarm : KernelLogCollector();
  std::string path = opts.path.empty() ? common::file::HostPath("/var/log/messages") : opts.path;
  std::shared_ptr<FileFollower> follower =
      opts.follower ? opts.follower : std::make_shared<FileFollower>(path, &clock);

  while (!inited.load()) {
    if (follower->Stopped()) return;
    // Where the keywords never come (no name service), a look every 3 s was all this thread
    // did. Whoever raises the flag notifies it, so the real wait needs no timer; a test's clock
    // is stepped by hand instead.
    if (opts.clock != nullptr) {
      clock.Sleep(std::chrono::seconds(3));
    } else {
      inited.wait(false);
    }
  }
  blog::INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  const std::string recordPath = dir + "/kernel.record";
  int64_t lastLogTime = readOrWriteData(0, 0, recordPath).value_or(0);
  // A record ahead of now (a clock that ran ahead, a corrupt file) would pass over every line,
  // alarms included, until real time caught it up. A day covers a zone or year-guess slip.
  if (const int64_t now = clock.NowUnix(); lastLogTime > now + kRecordAhead) {
    blog::WARNF(
        "[sys][CollectKernelLog] record %lld is more than a day ahead of now %lld, "
        "ignored\n",
        static_cast<long long>(lastLogTime), static_cast<long long>(now));
    lastLogTime = 0;
  }

  absl::Status st = follower->Run([&](std::string_view line) {
    auto info = analysisKlogString(line, clock.Now());
    if (!info) return;
    if (info->timeStamp < lastLogTime) {
      blog::DEBUGF("[sys][CollectKernelLog] Ignore this log,%lld < %lld\n",
                   static_cast<long long>(info->timeStamp), static_cast<long long>(lastLogTime));
      return;
    }
    auto [name, matched] = errorKeywordMatch(info->message, conf);
    if (matched) {
      blog::DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n",
                   common::text::EscapeControl(line).c_str());
      alarm.appendData(std::move(name));
    }
    lastLogTime = info->timeStamp;
    auto saved = readOrWriteData(lastLogTime, 1, recordPath);
    if (!saved.ok()) {
      blog::ERRORF("[sys][CollectKernelLog] Save log time failed,error: %s\n",
                   std::string(saved.status().message()).c_str());
    }
  });
  if (!st.ok()) {
    blog::ERRORF("[sys][CollectKernelLog] following %s ended: %s", path.c_str(),
                 std::string(st.message()).c_str());
  } else {
    blog::INFOF("[sys][CollectKernelLog] following %s stopped", path.c_str());
  }
}

}  // namespace agent::toolkits::sys
