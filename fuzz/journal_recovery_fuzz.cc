// The send queue's journal as a kill -9, a torn write or a hand may leave it, recovered at start
// into the spool directory it lies in.
//
// Input: the live journal (`.inflight`) as it stands on disk: a header line "#settled <20
// digits>" with the offset below which every line is settled, then spool lines. A first line
// "@<k>" is replaced by the header that settles the first k lines after it, so that marks on
// line boundaries come often. A line "@@kept" ends the live journal; what follows is a journal
// an earlier recovery kept for a later try (`.inflight.<digits>`), read the same way.
//
// What must hold: every well-formed unsettled value (a line after the settled offset that
// decodes to a value with a metric name) is stored in the spool exactly once, nothing settled
// and nothing damaged is stored, Recover counts what it stored, and a journal whose values were
// all stored is removed.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "agent/cache/journal.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "common/random/random.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/spool_line.h"
#include "message/proto3/orvex3/json.h"

namespace {

namespace fs = std::filesystem;
namespace pj = message::proto3::orvex3;
using agent::cache::Journal;

std::string headerFor(uint64_t settled) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "#settled %020" PRIu64 "\n", settled);
  return buf;
}

// The file as written: an "@<k>" first line becomes the header settling k lines.
std::string journalText(std::string_view in) {
  if (in.empty() || in[0] != '@') return std::string(in);
  std::string_view first = fuzz::TakeLine(in);
  uint64_t k = 0;
  for (char c : first.substr(1)) {
    if (c < '0' || c > '9' || k > 1000000) break;
    k = k * 10 + static_cast<uint64_t>(c - '0');
  }
  size_t off = 0;
  for (uint64_t i = 0; i < k && off < in.size(); ++i) {
    const size_t nl = in.find('\n', off);
    off = nl == std::string_view::npos ? in.size() : nl + 1;
  }
  return headerFor(Journal::kHeaderLen + off) + std::string(in);
}

// What recovery must store from a journal file's text, read independently of the journal's
// code: the lines after a well-formed header's offset (the whole file without one).
std::multiset<std::string> unsettled(const std::string& text) {
  size_t start = 0;
  constexpr std::string_view kTag = "#settled ";
  if (text.size() >= Journal::kHeaderLen && text.compare(0, kTag.size(), kTag) == 0 &&
      text[Journal::kHeaderLen - 1] == '\n') {
    uint64_t v = 0;
    bool digits = true;
    for (size_t i = kTag.size(); i < Journal::kHeaderLen - 1; ++i) {
      if (text[i] < '0' || text[i] > '9') digits = false;
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (digits) {
      start = v < Journal::kHeaderLen ? Journal::kHeaderLen
                                      : static_cast<size_t>(std::min<uint64_t>(v, text.size()));
    }
  }
  std::multiset<std::string> out;
  std::string_view rest = std::string_view(text).substr(start);
  while (!rest.empty()) {
    std::string_view line = fuzz::TakeLine(rest);
    pj::MetricValue v;
    if (pj::FromJson(line, v).ok() && !v.metric().empty()) out.insert(fuzz::SpoolLineOf(v));
  }
  return out;
}

void writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fuzz::Fail("write " + path);
  }
  ::close(fd);
}

fuzz::InstantClock* clock_;
common::random::FakeRandom* random_;
std::string base_;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog("journal_recovery_fuzz");
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "journal_recovery_fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fuzz::Fail("mkdtemp");
  base_ = tmpl;
  std::atexit([] {
    std::error_code e;
    fs::remove_all(base_, e);
  });
  agent::config::GlobalConfig cfg;
  cfg.resend.enabled = true;
  cfg.resend.splittime = 60;
  cfg.resend.retentiontime = 7200;
  cfg.resend.datadir = base_ + "/spool";
  agent::config::SetConfig(cfg);
  clock_ = new fuzz::InstantClock();
  random_ = new common::random::FakeRandom({0});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TrimLog();
  const std::string dir = base_ + "/spool";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);

  std::string_view in = fuzz::Text(data, size);
  std::string_view keptPart;
  constexpr std::string_view kKept = "\n@@kept\n";
  if (size_t at = in.find(kKept); at != std::string_view::npos) {
    keptPart = in.substr(at + kKept.size());
    in = in.substr(0, at + 1);
  }
  const std::string live = journalText(in);
  std::multiset<std::string> want = unsettled(live);
  writeFile(dir + "/" + agent::cache::kJournalName, live);
  if (!keptPart.empty()) {
    const std::string kept = journalText(keptPart);
    for (auto& k : unsettled(kept)) want.insert(k);
    writeFile(dir + "/" + agent::cache::kJournalName + ".1599999999", kept);
  }

  agent::cache::Spool spool({clock_, random_, nullptr});
  Journal journal;
  journal.Init(&spool, clock_, dir, agent::cache::kJournalName);
  const int64_t stored = journal.Recover();

  std::multiset<std::string> got;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename();
    if (agent::cache::IsJournalName(name)) {
      fuzz::Fail("a journal whose values were all stored is left: " + name);
    }
    std::string text;
    {
      int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) fuzz::Fail("open " + name);
      char buf[65536];
      for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, r);
      ::close(fd);
    }
    std::string_view rest = text;
    while (!rest.empty()) {
      std::string_view line = fuzz::TakeLine(rest);
      pj::MetricValue v;
      if (!pj::FromJson(line, v).ok()) fuzz::Fail("a spool line that does not decode: " + name);
      got.insert(fuzz::SpoolLineOf(v));
    }
  }
  if (got != want) {
    std::string diff;
    for (const auto& g : got) {
      if (got.count(g) > want.count(g)) diff += "stored more than held: " + g + "\n";
    }
    for (const auto& w : want) {
      if (want.count(w) > got.count(w)) diff += "not stored: " + w + "\n";
    }
    fuzz::Fail("recovery stored " + std::to_string(got.size()) + " values, the journals held " +
               std::to_string(want.size()) + " unsettled\n" + diff);
  }
  if (stored != static_cast<int64_t>(want.size())) {
    fuzz::Fail("Recover counted " + std::to_string(stored) + " of " + std::to_string(want.size()));
  }
  return 0;
}
