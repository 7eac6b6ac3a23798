/*
 * Holds the state that spool users share: one SpoolDir per directory string, created on first use,
 * and a map telling which files are being written, each behind its own mutex. A directory's gray
 * role is worked out from the configured paths, which are compared as locations rather than as
 * text. Start-up can have the same settings checked for combinations that would lose batches; that
 * check only logs.
 */
#include "agent/cache/spool.h"

#include <filesystem>
#include <iterator>

#include "agent/config/config.h"
#include "brantle/log/log.h"

namespace agent::cache {

namespace blog = brantle::log;

namespace {

// Seconds. A mark set at 1000 stops counting at 4600, even if it is still in the map; the sweep
// only keeps the map from growing.
constexpr int64_t kFileStateTtl = 3600;
constexpr int64_t kFileStateSweep = 36000;

}  // namespace

bool IsJournalName(const std::string& name) {
  // The gray name starts with the main one.
  return name.compare(0, std::char_traits<char>::length(kJournalName), kJournalName) == 0;
}

bool SameDir(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  // An empty setting means no directory, so it matches only another empty one.
  if (a.empty() || b.empty()) return a == b;
  auto norm = [](const std::string& p) {
    // Normalising keeps a trailing slash, so "/a/./b/" becomes "/a/b/" and the loop makes it
    // "/a/b"; a lone "/" is left.
    std::string n = fs::path(p).lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
  };
  if (norm(a) == norm(b)) return true;
  std::error_code ec;
  // Reached when the spellings differ, as with a symbolic link. A path that cannot be examined
  // sets ec and counts as different.
  return fs::equivalent(a, b, ec) && !ec;
}

Spool::Spool(SpoolDeps deps)
    : clock_(deps.clock ? deps.clock : &common::time::SystemClock()),
      random_(deps.random ? deps.random : &common::random::DefaultRandom()),
      transfer_(deps.transfer ? deps.transfer : &grpc::DefaultTransferClient()) {}

SpoolSnapshot SpoolStats::Snapshot() const {
  // Each counter is loaded by itself, so the values need not belong to one instant.
  SpoolSnapshot s;
  s.UnmarshalFailedNum = UnmarshalFailedNum.load();
  s.DroppedNum = DroppedNum.load();
  s.UnreadableNum = UnreadableNum.load();
  s.NoRoomNum = NoRoomNum.load();
  return s;
}

int64_t Spool::RandInt(int64_t rangeNum) { return random_->Int(rangeNum); }

void Spool::ModifyFileState(const std::string& name, bool writing) {
  int64_t now = clock_->NowUnix();
  std::lock_guard<std::mutex> lock(fileStateMu_);
  // Sweeping happens only here, under the lock already taken, so it needs no thread of its own.
  if (now - lastSweep_ >= kFileStateSweep) {
    for (auto it = FileStateMap.begin(); it != FileStateMap.end();) {
      it = now - it->second.setAt >= kFileStateTtl ? FileStateMap.erase(it) : std::next(it);
    }
    lastSweep_ = now;
  }
  FileStateMap[name] = {writing, now};
}

bool Spool::GetFileState(const std::string& name) {
  int64_t now = clock_->NowUnix();
  std::lock_guard<std::mutex> lock(fileStateMu_);
  auto it = FileStateMap.find(name);
  // An expired mark reads as not writing, so a writer that never cleared its mark cannot block a
  // file for ever.
  if (it == FileStateMap.end() || now - it->second.setAt >= kFileStateTtl) return false;
  return it->second.IsWriting;
}

SpoolSettings SpoolSettings::From(const config::GlobalConfig& cfg) {
  SpoolSettings s;
  s.splittime = cfg.resend.splittime;
  s.retentiontime = cfg.resend.retentiontime;
  s.datadir = cfg.resend.datadir;
  s.datadirgray = cfg.resend.datadirgray;
  return s;
}

SpoolSettings SpoolSettings::Current() { return From(*config::Config()); }

bool SpoolSettings::ResendsToGray(const std::string& dir) const {
  // By the setting the directory comes from, not by its name: /srv/grayson/spool is a main
  // directory like any other.
  return SameDir(dir, datadirgray) && !SameDir(dir, datadir);
}

SpoolDir& Spool::At(const std::string& dir) {
  std::lock_guard<std::mutex> lock(dirsMu_);
  auto& d = dirs_[dir];
  // The gray role is fixed at the first call for this string; later configuration changes do not
  // alter it. The object is held by pointer, so its address stays the same as the map grows.
  if (!d) d = std::make_unique<SpoolDir>(*this, dir, SpoolSettings::Current().ResendsToGray(dir));
  return *d;
}

SpoolDir::SpoolDir(Spool& spool, std::string dir, bool gray)
    : spool_(spool), dir_(std::move(dir)), gray_(gray) {}

common::time::Clock& SpoolDir::clock() { return *spool_.clock_; }

Spool& GlobalSpool() {
  // Never deleted, so threads still running at exit can use it.
  static auto* s = new Spool();
  return *s;
}

void CheckSpoolSettings() {
  auto cfg = config::Config();
  if (cfg->resend.enabled && cfg->resend.datadir.empty()) {
    blog::WARN(
        "[cache][CheckSpoolSettings] resend.enabled is set but resend.datadir is empty: "
        "undelivered batches will be dropped");
  }
  if (!cfg->transfer.gray.empty() && cfg->resend.datadirgray.empty()) {
    blog::WARN(
        "[cache][CheckSpoolSettings] transfer.gray is set but resend.datadirgray is "
        "empty: undelivered gray batches will be dropped");
  }
  if (!cfg->transfer.gray.empty() && !cfg->resend.datadir.empty() &&
      SameDir(cfg->resend.datadir, cfg->resend.datadirgray)) {
    blog::WARN(
        "[cache][CheckSpoolSettings] resend.datadir and resend.datadirgray are the same "
        "directory: its files are re-sent to the transfer service only, and undelivered "
        "gray batches are dropped");
  }
  // Equal values warn too, not only a smaller retention time.
  if (cfg->resend.retentiontime <= cfg->resend.splittime) {
    blog::WARNF(
        "[cache][CheckSpoolSettings] resend.retentiontime %lld is not greater than "
        "resend.splittime %lld: every spool file would be deleted unsent\n",
        static_cast<long long>(cfg->resend.retentiontime),
        static_cast<long long>(cfg->resend.splittime));
  }
}

}  // namespace agent::cache
