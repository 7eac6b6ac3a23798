/*
 * Converts a whole word to a number or explains why it cannot, quoting the word as it was given.
 * The integer parsers check the characters themselves and leave the overflow check to from_chars;
 * ParseFloat leaves both to strtod and then inspects where it stopped. Bad syntax and overflow
 * carry different status codes, which Atoi in process.cc relies on to choose its own text.
 */
#include "agent/toolkits/sys/parse.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace agent::toolkits::sys {
namespace {

absl::Status syntax(const char* fn, std::string_view w) {
  return absl::InvalidArgumentError(std::string("strconv.") + fn + ": parsing \"" + std::string(w) +
                                    "\": invalid syntax");
}

absl::Status range(const char* fn, std::string_view w) {
  return absl::OutOfRangeError(std::string("strconv.") + fn + ": parsing \"" + std::string(w) +
                               "\": value out of range");
}

}  // namespace

absl::StatusOr<uint64_t> ParseUint(std::string_view w) {
  if (w.empty()) return syntax("ParseUint", w);
  for (char c : w) {
    if (c < '0' || c > '9') return syntax("ParseUint", w);
  }
  uint64_t v = 0;
  // 18446744073709551615 still fits; one more is out of range.
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec == std::errc::result_out_of_range) return range("ParseUint", w);
  if (ec != std::errc() || end != w.data() + w.size()) return syntax("ParseUint", w);
  return v;
}

absl::StatusOr<int64_t> ParseInt(std::string_view w) {
  std::string_view digits = w;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Catches a lone sign as well as an empty word, so w[0] below is there to read.
  if (digits.empty()) return syntax("ParseInt", w);
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax("ParseInt", w);
  }
  // from_chars takes a minus sign but not a plus sign.
  std::string_view number = w[0] == '+' ? digits : w;
  int64_t v = 0;
  // The minus sign is parsed together with the digits, so -9223372036854775808 is accepted
  // although its magnitude alone would overflow.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc::result_out_of_range) return range("ParseInt", w);
  if (ec != std::errc() || end != number.data() + number.size()) return syntax("ParseInt", w);
  return v;
}

absl::StatusOr<double> ParseFloat(std::string_view w) {
  // strtod would skip leading white space and needs a terminated string.
  if (w.empty() || std::isspace(static_cast<unsigned char>(w.front()))) {
    return syntax("ParseFloat", w);
  }
  std::string s(w);
  // strtod sets errno on a range error but does not clear it on success, so an older ERANGE would
  // be mistaken for its own.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // For "12ab" strtod stops at the 'a', and the leftover makes the word invalid.
  if (*end != '\0') return syntax("ParseFloat", w);
  // ERANGE also flags an underflow towards 0, which is a value, not an error.
  if (errno == ERANGE && std::isinf(v)) return range("ParseFloat", w);
  return v;
}

}  // namespace agent::toolkits::sys
