/*
 * Turns recorded requests into a delivery report in two passes. The first gathers the distinct
 * values, timestamps and frequency of each series; the second walks the sorted timestamps of a
 * series and judges every step between neighbours. A pause excuses a step from the loss figures
 * but not from the largest gap.
 */
#include "tools/transfer_sink/audit.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

namespace tools::transfer_sink {

DeliveryAudit Audit(const std::vector<orvex3::TransferRequest>& updates,
                    const std::vector<Pause>& pauses) {
  DeliveryAudit out;
  std::set<std::tuple<std::string, int64_t, double>> seen;  // series, timestamp, value
  std::map<std::string, std::set<int64_t>> stamps;
  std::map<std::string, int64_t> frequency;
  for (const auto& u : updates) {
    for (const auto& v : u.metricvalues()) {
      ++out.received;
      std::string key = v.metric() + "|" + v.tags();
      // Two different values at one timestamp are distinct deliveries here but a single stamp
      // below.
      seen.emplace(key, v.timestamp(), v.value());
      stamps[key].insert(v.timestamp());
      // The last frequency seen for a series wins; the floor of 1 keeps the division below from
      // dividing by zero.
      frequency[key] = std::max<int64_t>(v.frequency(), 1);
    }
  }
  out.distinct = static_cast<int64_t>(seen.size());
  out.duplicates = out.received - out.distinct;
  out.series = static_cast<int64_t>(stamps.size());
  for (const auto& [key, ts] : stamps) {
    const int64_t f = frequency[key];
    // A series in the map has at least one timestamp, so std::next is valid; with exactly one
    // there is no step to judge.
    for (auto it = ts.begin(), next = std::next(it); next != ts.end(); ++it, ++next) {
      SeriesGap g{key, *it, *next, f};
      if (g.to - g.from > out.largest.to - out.largest.from) out.largest = g;
      // With f = 10 and a pause from 100 to 200, a step 90 -> 220 is excused, while 89 -> 220 or
      // 90 -> 221 is not.
      const bool paused = std::any_of(pauses.begin(), pauses.end(), [&](const Pause& p) {
        // A restarted agent sends a series first one period after it starts.
        return g.from >= p.from - f && g.to <= p.to + 2 * f;
      });
      if (paused) continue;
      if (g.to - g.from > out.widest.to - out.widest.from) out.widest = g;
      // A step of up to one and a half frequencies is the sampling's own jitter.
      if (2 * (g.to - g.from) <= 3 * f) continue;
      // Rounds to the nearest whole number of periods. With f = 10 a step of 15 was skipped above,
      // 16 gives 21 / 10 - 1 = 1 missing slot, and 30 gives 35 / 10 - 1 = 2.
      out.missingSlots += (g.to - g.from + f / 2) / f - 1;
      out.gaps.push_back(g);
    }
  }
  return out;
}

std::string Describe(const DeliveryAudit& a) {
  // snprintf cuts the summary at the buffer's size, so a very long series name can only shorten
  // it.
  char buf[768];
  std::snprintf(buf, sizeof buf,
                "received %lld, distinct %lld, duplicates %lld, series %lld, missing slots %lld, "
                "largest gap %lld s (%s, %lld -> %lld), outside the pauses %lld s",
                static_cast<long long>(a.received), static_cast<long long>(a.distinct),
                static_cast<long long>(a.duplicates), static_cast<long long>(a.series),
                static_cast<long long>(a.missingSlots),
                static_cast<long long>(a.largest.to - a.largest.from), a.largest.series.c_str(),
                static_cast<long long>(a.largest.from), static_cast<long long>(a.largest.to),
                static_cast<long long>(a.widest.to - a.widest.from));
  std::string out = buf;
  // Lists the first ten gaps in order of series and time, not the widest ten.
  for (size_t i = 0; i < a.gaps.size() && i < 10; ++i) {
    const auto& g = a.gaps[i];
    out += "\n  gap " + std::to_string(g.to - g.from) + " s in " + g.series + " (" +
           std::to_string(g.from) + " -> " + std::to_string(g.to) + ")";
  }
  return out;
}

}  // namespace tools::transfer_sink
