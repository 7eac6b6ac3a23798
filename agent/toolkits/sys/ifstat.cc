#include "agent/toolkits/sys/ifstat.h"

#include <charconv>

#include "common/file/file.h"
#include "common/file/hostroot.h"
#include "common/time/saturate.h"

namespace agent::toolkits::sys {
namespace {

bool parseI64(std::string_view w, int64_t* out) {
  if (!w.empty() && w[0] == '+') w.remove_prefix(1);
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), *out);
  return !w.empty() && ec == std::errc() && p == w.data() + w.size();
}

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool hasPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return true;
  for (const auto& p : prefixes) {
    if (name.substr(0, p.size()) == p) return true;
  }
  return false;
}

}  // namespace

std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes) {
  std::vector<NetIf> out;
  common::file::BufReader r(text);
  std::string line;
  while (common::file::ReadLine(r, &line).ok()) {
    std::string_view l = line;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trimSpace(l.substr(0, colon));
    if (!hasPrefix(name, prefixes)) continue;
    auto w = common::file::Fields(l.substr(colon + 1));
    if (w.size() != 16) continue;
    if (w[1] == "0" && w[9] == "0") continue;  // never carried a packet
    NetIf n;
    n.Iface = std::string(name);
    int64_t NetIf::*cols[16] = {
        &NetIf::InBytes,     &NetIf::InPackages,    &NetIf::InErrors,       &NetIf::InDropped,
        &NetIf::InFifoErrs,  &NetIf::InFrameErrs,   &NetIf::InCompressed,   &NetIf::InMulticast,
        &NetIf::OutBytes,    &NetIf::OutPackages,   &NetIf::OutErrors,      &NetIf::OutDropped,
        &NetIf::OutFifoErrs, &NetIf::OutCollisions, &NetIf::OutCarrierErrs, &NetIf::OutCompressed};
    for (size_t i = 0; i < 16; ++i) {
      if (!parseI64(w[i], &(n.*cols[i]))) n.*cols[i] = 0;
    }
    // Counters are what the kernel prints, far below 2^62; wrapping sums would be undefined.
    auto add = [](int64_t a, int64_t b) {
      int64_t s;
      return __builtin_add_overflow(a, b, &s) ? 0 : s;
    };
    n.TotalBytes = add(n.InBytes, n.OutBytes);
    n.TotalPackages = add(n.InPackages, n.OutPackages);
    n.TotalErrors = add(n.InErrors, n.OutErrors);
    n.TotalDropped = add(n.InDropped, n.OutDropped);
    out.push_back(std::move(n));
  }
  return out;
}

void ApplySpeed(NetIf& n, int64_t speedMbits) {
  if (speedMbits == 0) {
    n.InPercent = n.OutPercent = 0;
    return;
  }
  using common::time::SaturatingMul;
  // Negative speeds (drivers without one) go through unchanged, as the kernel reports them.
  const double link = static_cast<double>(SaturatingMul(speedMbits, 1000000));
  n.InPercent = 100 * static_cast<double>(SaturatingMul(n.InBytes, 8)) / link;
  n.OutPercent = 100 * static_cast<double>(SaturatingMul(n.OutBytes, 8)) / link;
}

absl::StatusOr<std::vector<NetIf>> NetIfs(const std::vector<std::string>& prefixes,
                                          common::time::Clock& clock) {
  auto text = common::file::ToString(common::file::HostPath("/proc/net/dev"));
  if (!text.ok()) return text.status();
  std::vector<NetIf> out = ParseNetDev(*text, prefixes);
  for (auto& n : out) {
    auto speed = common::file::ToTrimString(common::file::HostPath("/sys/class/net/" + n.Iface + "/speed"));
    int64_t mbits = 0;
    if (speed.ok() && !parseI64(*speed, &mbits)) mbits = 0;
    ApplySpeed(n, mbits);
    n.TS = clock.Now();
    n.Mono = clock.Monotonic();
  }
  return out;
}

}  // namespace agent::toolkits::sys
