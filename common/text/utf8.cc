#include "common/text/utf8.h"

namespace common::text {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of s, or 0 with *bad set to the length of
// its maximal ill-formed subpart (at least 1).
size_t wellFormed(std::string_view s, size_t* bad) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;  // below: overlong
    if (lead == 0xED) hi = 0x9F;  // above: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;  // below: overlong
    if (lead == 0xF4) hi = 0x8F;  // above: beyond U+10FFFF
  } else {
    *bad = 1;  // a continuation byte, C0/C1 (always overlong) or F5..FF
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    const bool ok = i < s.size() && b(i) >= (i == 1 ? lo : 0x80) && b(i) <= (i == 1 ? hi : 0xBF);
    if (!ok) {
      *bad = i;
      return 0;
    }
  }
  return n;
}

}  // namespace

char32_t DecodeUtf8(std::string_view s, size_t* len) {
  *len = 0;
  if (s.empty()) return 0xFFFD;
  size_t bad = 0;
  const size_t n = wellFormed(s, &bad);
  if (n == 0) {
    *len = bad;
    return 0xFFFD;
  }
  *len = n;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (n == 1) return b(0);
  char32_t c = b(0) & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (b(i) & 0x3F);
  return c;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    size_t n = wellFormed(s.substr(i), &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool RepairUtf8(std::string& s) {
  if (IsValidUtf8(s)) return false;
  std::string out;
  out.reserve(s.size() + 8);
  std::string_view in = s;
  size_t i = 0;
  while (i < in.size()) {
    size_t bad = 0;
    size_t n = wellFormed(in.substr(i), &bad);
    if (n > 0) {
      out.append(in.data() + i, n);
      i += n;
    } else {
      out += kReplacement;
      i += bad;
    }
  }
  s.swap(out);
  return true;
}

}  // namespace common::text
