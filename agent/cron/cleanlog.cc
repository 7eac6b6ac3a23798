/*
 * Deletes old log files in two steps: first by age, then by count among the files whose names
 * carry a date and number. Passes come from the periodic loop or from a request flag that another
 * caller raises and CleanLogIfRequested consumes. Both ways end in cleanLog, which runs one pass
 * at a time and reads its limits from the configuration anew.
 */
#include "agent/cron/cleanlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "agent/config/config.h"
#include "brantle/log/log.h"

namespace agent::cron {
namespace {

namespace blog = brantle::log;
namespace fs = std::filesystem;

void removeLog(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    blog::INFOF("[cron][CleanLog] remove log %s success\n", path.c_str());
  } else {
    blog::ERRORF("[cron][CleanLog] remove log %s failed: %s\n", path.c_str(),
                 (std::string("remove ") + path + ": " + std::strerror(errno)).c_str());
  }
}

}  // namespace

// With prefix "app", app1234567812.log gives date 12345678 and number 12. Only the text up to the
// first dot counts, and the date is checked for eight digits, not for being a real day. A missing,
// malformed or overflowing number becomes 0.
bool parseLogSeq(const std::string& name, const std::string& prefix, LogSeq* out) {
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  rest = rest.substr(0, rest.find('.'));
  if (rest.size() < 8 ||
      !std::all_of(rest.begin(), rest.begin() + 8, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  out->date = std::string(rest.substr(0, 8));
  std::string_view num = rest.substr(8);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  out->number = (num.empty() || ec != std::errc() || p != num.data() + num.size()) ? 0 : n;
  return true;
}

// Walks from newest to oldest and adds up the distance in numbers, so gaps count as if the files
// were still there. With limit 2 and numbers 5, 4, 2, 1 of one date, the distances are 0, 1, 3, 4,
// and the files 2 and 1 go. A change of date counts as 1.
std::vector<std::string> logsToThin(const std::vector<std::pair<std::string, LogSeq>>& files,
                                    int64_t limit) {
  if (static_cast<int64_t>(files.size()) <= limit) return {};
  std::vector<const std::pair<std::string, LogSeq>*> order;
  for (const auto& f : files) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    if (a->second.date != b->second.date) return a->second.date > b->second.date;
    return a->second.number > b->second.number;
  });
  std::vector<std::string> out;
  int64_t dist = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) {
      const LogSeq& prev = order[i - 1]->second;
      const LogSeq& cur = order[i]->second;
      dist += prev.date == cur.date ? prev.number - cur.number : 1;
    }
    if (dist > limit) out.push_back(order[i]->first);
  }
  return out;
}

namespace {

std::atomic<bool> requested{false};

// Serialises passes: the periodic one and a requested one would otherwise race to remove the
// same files, and the loser would log a failure.
std::mutex& passMu() {
  static auto* mu = new std::mutex();  // lives as long as the process
  return *mu;
}

}  // namespace

void RequestCleanLog() { requested.store(true, std::memory_order_relaxed); }

void CleanLogIfRequested(common::time::Clock* clock) {
  // The flag is cleared before the pass starts, so a request made during the pass stays set for
  // the next call. Relaxed order is enough, as the flag carries no other data.
  if (requested.exchange(false, std::memory_order_relaxed)) cleanLog(clock);
}

void cleanLog(common::time::Clock* clock) {
  std::lock_guard<std::mutex> pass(passMu());
  common::time::Clock& c = clock ? *clock : common::time::SystemClock();
  // cfg must live for the whole pass: lc refers into that snapshot, and the UpdateConfig below
  // replaces the shared record.
  auto cfg = config::Config();
  const config::LogConfig& lc = cfg->log;
  if (lc.logprefix.empty()) return;
  int64_t retention = lc.logretention;
  if (retention < kMinLogRetention) {
    // Raised in both places, because the snapshot in cfg does not change with the shared record.
    retention = kMinLogRetention;
    config::UpdateConfig([](config::GlobalConfig& g) { g.log.logretention = kMinLogRetention; });
  }
  std::error_code ec;
  // The logger writes into "log" when no directory is configured; cleaning follows it there.
  fs::path dir = fs::absolute(lc.logdir.empty() ? "log" : lc.logdir, ec);
  if (ec) {
    blog::ERROR("[cron][CleanLog] can not get absolute path of log", ec.message());
    return;
  }
  std::vector<std::string> names;
  // Names are collected before anything is removed, so the listing does not run over a directory
  // that is changing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    blog::ERROR("[cron][CleanLog] read log dir failed:",
                "open " + dir.string() + ": " + ec.message());
    return;
  }
  std::sort(names.begin(), names.end());

  const int64_t logsize = lc.logsize < 1 ? 50 : lc.logsize;
  // A total of 1000 with a size of 50 gives limit 20; a negative total becomes 0.
  const int64_t limit = std::max<int64_t>(0, lc.logtotalsize / logsize);
  const int64_t now = c.NowUnix();
  std::vector<std::pair<std::string, LogSeq>> numbered;
  for (const auto& name : names) {
    if (name.compare(0, lc.logprefix.size(), lc.logprefix) != 0) continue;
    const std::string path = (dir / name).string();
    struct stat st;
    // lstat judges a symbolic link by its own age, in line with unlink, which removes the link and
    // not its target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (now - static_cast<int64_t>(st.st_mtime) > retention) {
      removeLog(path);
      continue;
    }
    LogSeq seq;
    // Files without a readable date are left out of thinning and go by age alone.
    if (parseLogSeq(name, lc.logprefix, &seq)) numbered.emplace_back(path, seq);
  }
  for (const auto& path : logsToThin(numbered, limit)) removeLog(path);
}

void CleanLog(common::time::SecondLoop& loop) {
  auto cfg = config::Config();
  if (!cfg->log.logprefix.empty() && cfg->log.logtotalsize <= 0) {
    blog::WARNF(
        "[cron][CleanLog] log.logtotalsize is %lld: log cleaning keeps only the newest "
        "log file\n",
        static_cast<long long>(cfg->log.logtotalsize));
  }
  // A pass is short (one directory listing), so the loop runs it rather than a thread that
  // sleeps ten minutes between passes.
  loop.Add([passes = int64_t{0}, &loop]() mutable {
    // passes starts at 0, so the first call cleans at once. loop is captured by reference and has
    // to outlive this function object.
    if (passes++ % kCleanLogPasses == 0) cleanLog(&loop.clock());
  });
}

}  // namespace agent::cron
