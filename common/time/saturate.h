// Configured periods and sizes come from a file anyone can edit: converting them must never
// overflow (a period of 2^63-1 seconds in nanoseconds is undefined behaviour, and in an
// optimised build it turned a sleep into a tight loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace common::time {

// seconds as nanoseconds, clamped to what nanoseconds can hold (about 292 years).
inline std::chrono::nanoseconds SaturatingSeconds(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000;
  if (seconds > kMax) return std::chrono::nanoseconds::max();
  if (seconds < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(seconds);
}

// a * b, clamped to int64_t's range instead of wrapping.
inline int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max();
  }
  return out;
}

// t + d, clamped to the time point's range: a deadline one huge period away stays the
// farthest point instead of wrapping into the past.
template <typename Clock, typename Dur>
std::chrono::time_point<Clock, Dur> SaturatingAdd(std::chrono::time_point<Clock, Dur> t, Dur d) {
  using TP = std::chrono::time_point<Clock, Dur>;
  typename Dur::rep out;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    return d.count() > 0 ? TP::max() : TP::min();
  }
  return TP(Dur(out));
}

// MiB as bytes, clamped.
inline int64_t SaturatingMiB(int64_t mib) { return SaturatingMul(mib, int64_t{1} << 20); }

}  // namespace common::time
