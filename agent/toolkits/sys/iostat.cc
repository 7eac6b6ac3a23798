/*
 * Turns the text of /proc/diskstats into one record per device that has completed a read.
 * ListDiskStats takes both clocks, reads the file under the host root and hands the text to
 * ParseDiskStats, which asks CheckKernelRelease about each candidate line before it touches the
 * counters. A line of the wrong width costs only that line, while a number that fails to parse
 * discards the whole sample.
 */
#include "agent/toolkits/sys/iostat.h"

#include <utility>

#include "agent/toolkits/sys/parse.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::toolkits::sys {
namespace {

bool wholeNumber(std::string_view s, int64_t* out) {
  auto v = ParseInt(s);
  if (!v.ok()) return false;
  *out = *v;
  return true;
}

}  // namespace

bool CheckKernelRelease(size_t n, std::string_view release) {
  auto invalid = [&] {
    brantle::log::ERRORF("[sys][CheckKernelRelease] InValid kernel version: %s\n",
                         std::string(release).c_str());
    return false;
  };
  size_t dot = release.find('.');
  if (dot == std::string_view::npos) return invalid();
  std::string_view rest = release.substr(dot + 1);
  int64_t major = 0, minor = 0;
  if (!wholeNumber(release.substr(0, dot), &major) ||
      !wholeNumber(rest.substr(0, rest.find('.')), &minor)) {
    return invalid();
  }
  // Pairs compare as numbers, major first: "4.18.0" gives (4, 18), which is not below (4, 18) but
  // is below (5, 5), so 18 words; "5.10.0" gives (5, 10), so 20, where a text comparison would put
  // 5.10 before 5.5.
  const auto v = std::make_pair(major, minor);
  size_t want = 20;
  if (v < std::make_pair(int64_t{4}, int64_t{18})) {
    want = 14;
  } else if (v < std::make_pair(int64_t{5}, int64_t{5})) {
    want = 18;
  }
  return n == want ? true : invalid();
}

absl::StatusOr<std::vector<DiskStats>> ParseDiskStats(std::string_view text,
                                                      std::string_view release,
                                                      common::time::Clock::TimePoint ts,
                                                      common::time::Clock::MonoPoint mono) {
  std::vector<DiskStats> out;
  absl::Status bad;
  absl::Status read = ForEachLine(text, [&](std::string_view line) {
    auto w = common::file::Fields(line);
    // Tested before the release check, so a device without reads is dropped without an ERROR line.
    if (w.size() < 4 || w[3] == "0") return true;
    if (!CheckKernelRelease(w.size(), release)) return true;
    DiskStats d;
    d.Device = std::string(w[2]);
    d.TS = ts;
    d.Mono = mono;
    // Must stay in the word order of the line: entry i is filled from word 3 + i. The eleven
    // entries end at word 13, inside even the 14-word layout; later words are ignored.
    static constexpr uint64_t DiskStats::*kCounters[] = {
        &DiskStats::ReadRequests, &DiskStats::ReadMerged,       &DiskStats::ReadSectors,
        &DiskStats::MsecRead,     &DiskStats::WriteRequests,    &DiskStats::WriteMerged,
        &DiskStats::WriteSectors, &DiskStats::MsecWrite,        &DiskStats::IosInProgress,
        &DiskStats::MsecTotal,    &DiskStats::MsecWeightedTotal};
    auto major = ParseInt(w[0]);
    auto minor = ParseInt(w[1]);
    if (!major.ok() || !minor.ok()) {
      // The callback can only return a bool, so the parse error leaves through bad.
      bad = major.ok() ? minor.status() : major.status();
      return false;
    }
    d.Major = *major;
    d.Minor = *minor;
    for (size_t i = 0; i < std::size(kCounters); ++i) {
      auto v = ParseUint(w[3 + i]);
      if (!v.ok()) {
        bad = v.status();
        return false;
      }
      d.*kCounters[i] = *v;
    }
    out.push_back(std::move(d));
    return true;
  });
  if (!read.ok()) return read;
  if (!bad.ok()) return bad;
  return out;
}

absl::StatusOr<std::vector<DiskStats>> ListDiskStats(std::string_view release,
                                                     common::time::Clock& clock) {
  const auto ts = clock.Now();
  const auto mono = clock.Monotonic();
  const std::string path = common::file::HostPath("/proc/diskstats");
  // Read once a second: the open tells a missing file apart, no separate look first.
  static common::file::KernelFile file;
  auto text = file.Read(path);
  if (absl::IsNotFound(text.status())) return absl::NotFoundError(path + " not exists");
  if (!text.ok()) return text.status();
  return ParseDiskStats(*text, release, ts, mono);
}

}  // namespace agent::toolkits::sys
