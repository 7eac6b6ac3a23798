/*
 * Turns the kernel's per-interface counters into NetIf records with totals and link shares. NetIfs
 * reads /proc/net/dev once, lets ParseNetDev select and parse the lines, then looks up the link
 * speed of each interface left and passes it to ApplySpeed. A failure to read the counter table
 * fails the call, whereas a missing speed costs just the percentages.
 */
#include "agent/toolkits/sys/ifstat.h"

#include "agent/toolkits/sys/parse.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"
#include "common/time/saturate.h"

namespace agent::toolkits::sys {
namespace {

int64_t intOrZero(std::string_view w) {
  auto v = ParseInt(w);
  return v.ok() ? *v : 0;
}

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool hasPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
  // No configured prefixes means no filtering.
  if (prefixes.empty()) return true;
  for (const auto& p : prefixes) {
    if (name.substr(0, p.size()) == p) return true;
  }
  return false;
}

}  // namespace

std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes) {
  std::vector<NetIf> out;
  (void)ForEachLine(text, [&](std::string_view l) {
    size_t colon = l.find(':');
    // The two heading lines of /proc/net/dev have no colon and drop out here.
    if (colon == std::string_view::npos) return;
    std::string_view name = trimSpace(l.substr(0, colon));
    if (!hasPrefix(name, prefixes)) return;
    // Splitting after the colon also copes with a counter printed right against it, as in
    // "eth0:1234".
    auto w = common::file::Fields(l.substr(colon + 1));
    if (w.size() != 16) return;
    if (w[1] == "0" && w[9] == "0") return;  // never carried a packet
    NetIf n;
    n.Iface = std::string(name);
    // The order must follow the kernel's columns: eight receive counters, then eight transmit
    // counters. That is also why w[1] and w[9] above are the two packet counts.
    int64_t NetIf::*cols[16] = {
        &NetIf::InBytes,     &NetIf::InPackages,    &NetIf::InErrors,       &NetIf::InDropped,
        &NetIf::InFifoErrs,  &NetIf::InFrameErrs,   &NetIf::InCompressed,   &NetIf::InMulticast,
        &NetIf::OutBytes,    &NetIf::OutPackages,   &NetIf::OutErrors,      &NetIf::OutDropped,
        &NetIf::OutFifoErrs, &NetIf::OutCollisions, &NetIf::OutCarrierErrs, &NetIf::OutCompressed};
    for (size_t i = 0; i < 16; ++i) n.*cols[i] = intOrZero(w[i]);
    // Counters are what the kernel prints, far below 2^62; wrapping sums would be undefined.
    auto add = [](int64_t a, int64_t b) {
      int64_t s;
      // A sum that does not fit in 64 bits becomes 0.
      return __builtin_add_overflow(a, b, &s) ? 0 : s;
    };
    n.TotalBytes = add(n.InBytes, n.OutBytes);
    n.TotalPackages = add(n.InPackages, n.OutPackages);
    n.TotalErrors = add(n.InErrors, n.OutErrors);
    n.TotalDropped = add(n.InDropped, n.OutDropped);
    out.push_back(std::move(n));
  });
  return out;
}

void ApplySpeed(NetIf& n, int64_t speedMbits) {
  // A negative speed is how some drivers say they have none (-1 on many virtual NICs); through
  // the formula it gave negative shares of the link, thousands of percent below zero.
  if (speedMbits <= 0) {
    n.InPercent = n.OutPercent = 0;
    n.SpeedMbits = 0;
    return;
  }
  n.SpeedMbits = speedMbits;
  using common::time::SaturatingMul;
  const double link = static_cast<double>(SaturatingMul(speedMbits, 1000000));
  // At 1000 Mbit/s the link is 1e9 bits; 125000000 bytes are 1e9 bits too and give 100. The byte
  // counters are running totals, so 250000000 gives 200.
  n.InPercent = 100 * static_cast<double>(SaturatingMul(n.InBytes, 8)) / link;
  n.OutPercent = 100 * static_cast<double>(SaturatingMul(n.OutBytes, 8)) / link;
}

absl::StatusOr<std::vector<NetIf>> NetIfs(const std::vector<std::string>& prefixes,
                                          common::time::Clock& clock) {
  auto text = common::file::ToString(common::file::HostPath("/proc/net/dev"));
  if (!text.ok()) return text.status();
  std::vector<NetIf> out = ParseNetDev(*text, prefixes);
  for (auto& n : out) {
    auto speed =
        common::file::ToTrimString(common::file::HostPath("/sys/class/net/" + n.Iface + "/speed"));
    // An unreadable or non-numeric speed becomes 0, which ApplySpeed treats as having none.
    ApplySpeed(n, speed.ok() ? intOrZero(*speed) : 0);
    n.TS = clock.Now();
    n.Mono = clock.Monotonic();
  }
  return out;
}

}  // namespace agent::toolkits::sys
