// A spool directory as a crash, a full disk, a hand or another program may leave it, scanned
// once and re-sent to a service that takes everything.
//
// Input: entries, each starting with a line "@@<kind> <name>" and holding the lines up to the
// next such line as its body. <kind> is empty for a regular file, "+<n>" for a regular file whose
// first n bytes (at most 1 MiB) are a hole, as a re-send leaves the part it delivered, "d" for a
// directory, "p" for a FIFO and "l" for a symbolic link to a spool file outside the directory.
// A name "~<n>" stands for the time n seconds before now (a file the scan may find finished);
// any other name is taken as it stands (a '/' becomes '_').
//
// What must hold: no value without a metric name reaches the service, nor a value no file held,
// nor one from the file a link points to; a regular file is deleted only when every value it
// held was delivered, or when it is older than the retention; every finished spool file is
// delivered and deleted (the service takes everything); the linked file is never touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "common/random/random.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/spool_line.h"
#include "message/proto3/orvex3/json.h"

namespace {

namespace fs = std::filesystem;
namespace pj = message::proto3::orvex3;
using agent::grpc::MetricValues;

constexpr int64_t kSplit = 60;
constexpr int64_t kRetention = 7200;
constexpr size_t kMaxHole = 1 << 20;
constexpr size_t kMaxEntries = 64;

// Takes every batch and keeps its values as spool lines.
class Sink final : public agent::grpc::TransferClient {
 public:
  absl::Status Update(MetricValues& value, int) override { return take(value); }
  absl::Status UpdateGary(MetricValues& value) override { return take(value); }
  std::multiset<std::string> Taken() {
    std::lock_guard<std::mutex> lock(mu_);
    return taken_;
  }

 private:
  absl::Status take(const MetricValues& values) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& v : values) {
      if (v.metric().empty())
        fuzz::Fail("a value without a metric name was sent: " + pj::LogText(v));
      taken_.insert(fuzz::SpoolLineOf(v));
    }
    return absl::OkStatus();
  }
  std::mutex mu_;
  std::multiset<std::string> taken_;  // guarded by mu_
};

struct Entry {
  char kind = 'f';  // f, d, p, l
  size_t hole = 0;
  std::string name;
  std::string body;
};

std::vector<Entry> parse(std::string_view in, int64_t now) {
  std::vector<Entry> out;
  while (!in.empty() && out.size() < kMaxEntries) {
    // The input's last line without a line feed is a torn line, as a crash leaves one.
    const bool torn = in.find('\n') == std::string_view::npos;
    std::string_view line = fuzz::TakeLine(in);
    if (line.substr(0, 2) != "@@") {
      if (!out.empty()) {
        out.back().body.append(line);
        if (!torn) out.back().body.push_back('\n');
      }
      continue;
    }
    Entry e;
    line.remove_prefix(2);
    const size_t sp = line.find(' ');
    std::string_view kind = line.substr(0, sp);
    std::string_view name = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    if (kind == "d" || kind == "p" || kind == "l") {
      e.kind = kind[0];
    } else if (!kind.empty() && kind[0] == '+') {
      for (char c : kind.substr(1)) {
        if (c < '0' || c > '9') break;
        e.hole = std::min(kMaxHole, e.hole * 10 + static_cast<size_t>(c - '0'));
      }
    }
    if (!name.empty() && name[0] == '~') {
      int64_t ago = 0;
      for (char c : name.substr(1)) {
        if (c < '0' || c > '9' || ago > 100000000) break;
        ago = ago * 10 + (c - '0');
      }
      e.name = std::to_string(now - ago);
    } else {
      e.name.assign(name.substr(0, 200));
      for (auto& c : e.name) {
        if (c == '/' || c == '\0') c = '_';
      }
    }
    if (e.name.empty() || e.name == "." || e.name == "..") continue;
    bool dup = false;
    for (const auto& o : out) dup = dup || o.name == e.name;
    if (!dup) out.push_back(std::move(e));
  }
  return out;
}

// The values a regular file holds as the re-sender should read them: after its delivered part,
// one value per line that decodes and names a metric.
std::multiset<std::string> valuesOf(const Entry& e) {
  std::multiset<std::string> out;
  std::string_view rest = e.body;
  size_t skip = 0;
  while (skip < rest.size() && rest[skip] == '\0') ++skip;
  rest.remove_prefix(skip);
  while (!rest.empty()) {
    std::string_view line = fuzz::TakeLine(rest);
    MetricValues one;
    if (!pj::FromJson(line, *one.Add()).ok() || one[0].metric().empty()) continue;
    // As the request carries it: invalid UTF-8 made valid.
    agent::grpc::MakeValidUtf8(one, "[fuzz]");
    out.insert(fuzz::SpoolLineOf(one[0]));
  }
  return out;
}

bool make(const std::string& dir, const Entry& e, const std::string& outside) {
  const std::string path = dir + "/" + e.name;
  switch (e.kind) {
    case 'd':
      return ::mkdir(path.c_str(), 0755) == 0;
    case 'p':
      return ::mkfifo(path.c_str(), 0644) == 0;
    case 'l':
      return ::symlink(outside.c_str(), path.c_str()) == 0;
    default:
      break;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::pwrite(fd, e.body.data(), e.body.size(), static_cast<off_t>(e.hole)) ==
            static_cast<ssize_t>(e.body.size());
  if (e.body.empty() && e.hole > 0) ok = ::ftruncate(fd, static_cast<off_t>(e.hole)) == 0;
  ::close(fd);
  return ok;
}

// An unsigned decimal that fits a 64-bit time (leading zeros allowed), as *t.
bool decimalTime(const std::string& s, int64_t* t) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (v > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *t = static_cast<int64_t>(v);
  return true;
}

fuzz::InstantClock* clock_;
common::random::FakeRandom* random_;
std::string base_;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog("spool_scan_fuzz");
  agent::config::GlobalConfig cfg;
  cfg.resend.enabled = true;
  cfg.resend.splittime = kSplit;
  cfg.resend.retentiontime = kRetention;
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "spool_scan_fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fuzz::Fail("mkdtemp");
  base_ = tmpl;
  std::atexit([] {
    std::error_code e;
    fs::remove_all(base_, e);
  });
  cfg.resend.datadir = base_ + "/spool";
  agent::config::SetConfig(cfg);
  clock_ = new fuzz::InstantClock();
  random_ = new common::random::FakeRandom({0});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TrimLog();
  const std::string dir = base_ + "/spool", outside = base_ + "/outside";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  const std::string outsideLine = "{\"Metric\":\"outside\",\"Value\":1}\n";
  {
    int fd = ::open(outside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, outsideLine.data(), outsideLine.size()) < 0)
      fuzz::Fail("outside file");
    ::close(fd);
  }

  const int64_t now = clock_->NowUnix();
  std::vector<Entry> entries = parse(fuzz::Text(data, size), now);
  std::vector<const Entry*> made;
  std::multiset<std::string> held;  // every value a regular spool file holds
  for (const auto& e : entries) {
    if (!make(dir, e, outside)) continue;
    made.push_back(&e);
    if (e.kind == 'f') {
      auto v = valuesOf(e);
      held.insert(v.begin(), v.end());
    }
  }

  Sink sink;
  auto spool =
      std::make_unique<agent::cache::Spool>(agent::cache::SpoolDeps{clock_, random_, &sink});
  spool->At(dir).ScanOnce(agent::cache::SpoolSettings::Current());
  const std::multiset<std::string> taken = sink.Taken();

  for (const auto& line : taken) {
    if (held.count(line) < taken.count(line))
      fuzz::Fail("sent a value no spool file held: " + line);
  }
  for (const Entry* e : made) {
    const std::string path = dir + "/" + e->name;
    struct stat st;
    const bool gone = ::lstat(path.c_str(), &st) != 0;
    int64_t t = 0;
    const bool decimal = decimalTime(e->name, &t);
    // Both in range: t is at most INT64_MAX and now is a positive time.
    const int64_t age = decimal ? now - t : 0;
    const bool expired = decimal && age > kRetention;
    if (e->kind != 'f') {
      if (gone && !expired)
        fuzz::Fail("a " + std::string(1, e->kind) + " entry was removed: " + e->name);
      if (e->kind == 'd' && gone) fuzz::Fail("a directory was removed: " + e->name);
      continue;
    }
    const bool finished = decimal && !expired && (age > kSplit || age < 0);
    if (gone && !expired && !finished)
      fuzz::Fail("a file neither finished nor expired was removed: " + e->name);
    if (gone && !expired) {
      for (const auto& line : valuesOf(*e)) {
        if (taken.count(line) == 0) fuzz::Fail("deleted " + e->name + " before delivering " + line);
      }
    }
    if (finished && !gone)
      fuzz::Fail("a finished file was left after a scan that delivered all: " + e->name);
  }
  // A value read through a link would show above as one no spool file held.
  struct stat st;
  if (::lstat(outside.c_str(), &st) != 0) fuzz::Fail("the file a link points to was removed");
  return 0;
}
