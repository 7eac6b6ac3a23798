/*
 * Holds IsValidUtf8 and RepairUtf8 to one table of byte strings. Each row gives the input and its
 * repaired form, and a row whose two strings are equal counts as valid. A sequence cut short
 * becomes one U+FFFD, while in overlong, surrogate and out-of-range forms each byte becomes its
 * own.
 */
#include "common/text/utf8.h"

#include <gtest/gtest.h>

namespace common::text {
namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD

TEST(Utf8, ValidationAndRepair) {
  struct Case {
    const char* name;
    std::string in;
    std::string repaired;  // == in when valid
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII with a NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"edges: U+0080, U+D7FF, U+E000, U+10FFFF, U+FFFD",
       "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF" R,
       "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF" R},
      {"truncated at the end", "a\xE2\x82", "a" R},
      {"truncated before ASCII", "\xF0\x9F\x98x", R "x"},
      {"truncated before another lead", "\xC3\xC3\xA9", R "\xC3\xA9"},
      {"overlong two bytes", "\xC0\xAF", R R},
      {"overlong three bytes", "\xE0\x80\xAF", R R R},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", R R R R},
      {"surrogate", "\xED\xA0\x80", R R R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R R R R},
      {"stray continuation byte", "a\x80z", "a" R "z"},
      {"0xFF", "x\xFFy", "x" R "y"},
      {"0xF5", "\xF5\x80", R R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool valid = c.in == c.repaired;
    EXPECT_EQ(IsValidUtf8(c.in), valid);
    std::string s = c.in;
    // RepairUtf8 works in place and returns whether it changed anything, so valid input must give
    // false and stay byte for byte the same, the NUL in "a\0b" included.
    EXPECT_EQ(RepairUtf8(s), !valid);
    EXPECT_EQ(s, c.repaired);
    EXPECT_TRUE(IsValidUtf8(s));
  }
}

#undef R

}  // namespace
}  // namespace common::text
