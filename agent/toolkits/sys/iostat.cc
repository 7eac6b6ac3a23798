#include "agent/toolkits/sys/iostat.h"

#include <charconv>
#include <utility>

#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::toolkits::sys {
namespace {

template <class T>
absl::Status parseInt(std::string_view w, T* out) {
  std::string_view digits = w;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size()) {
    return absl::InvalidArgumentError("parsing \"" + std::string(w) + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return absl::OutOfRangeError("parsing \"" + std::string(w) + "\": value out of range");
  }
  return absl::OkStatus();
}

bool wholeNumber(std::string_view s, int64_t* out) { return parseInt(s, out).ok(); }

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
  common::file::BufReader r(text);
  std::string line;
  while (common::file::ReadLine(r, &line).ok()) {
    auto w = common::file::Fields(line);
    if (w.size() < 4 || w[3] == "0") continue;
    if (!CheckKernelRelease(w.size(), release)) continue;
    DiskStats d;
    d.Device = std::string(w[2]);
    d.TS = ts;
    d.Mono = mono;
    uint64_t DiskStats::*counters[] = {
        &DiskStats::ReadRequests,  &DiskStats::ReadMerged,  &DiskStats::ReadSectors,
        &DiskStats::MsecRead,      &DiskStats::WriteRequests, &DiskStats::WriteMerged,
        &DiskStats::WriteSectors,  &DiskStats::MsecWrite,   &DiskStats::IosInProgress,
        &DiskStats::MsecTotal,     &DiskStats::MsecWeightedTotal};
    absl::Status s = parseInt(w[0], &d.Major);
    if (s.ok()) s = parseInt(w[1], &d.Minor);
    for (size_t i = 0; s.ok() && i < std::size(counters); ++i) s = parseInt(w[3 + i], &(d.*counters[i]));
    if (!s.ok()) return s;
    out.push_back(std::move(d));
  }
  return out;
}

absl::StatusOr<std::vector<DiskStats>> ListDiskStats(std::string_view release,
                                                     common::time::Clock& clock) {
  const auto ts = clock.Now();
  const auto mono = clock.Monotonic();
  const std::string path = common::file::HostPath("/proc/diskstats");
  if (!common::file::IsExist(path)) return absl::NotFoundError(path + " not exists");
  auto text = common::file::ToString(path);
  if (!text.ok()) return text.status();
  return ParseDiskStats(*text, release, ts, mono);
}

}  // namespace agent::toolkits::sys
