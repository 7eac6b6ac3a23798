#include "common/text/excerpt.h"

#include <gtest/gtest.h>

namespace common::text {
namespace {

TEST(Excerpt, CutsLongTextsAndCountsWhatIsLeftOut) {
  struct Case {
    const char* name;
    std::string in;
    size_t keep;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", 4, ""},
      {"shorter", "abc", 4, "abc"},
      {"exactly keep", "abcd", 4, "abcd"},
      {"one more", "abcde", 4, "abcd... (1 bytes more)"},
      {"large", std::string(1 << 16, 'x'), 3, "xxx... (65533 bytes more)"},
      // The cut never splits a sequence: "é" is C3 A9, "€" E2 82 AC.
      {"inside two bytes", "ab\xC3\xA9z", 3, "ab... (3 bytes more)"},
      {"inside three bytes", "a\xE2\x82\xACz", 3, "a... (4 bytes more)"},
      {"after a sequence", "a\xE2\x82\xACz", 4, "a\xE2\x82\xAC... (1 bytes more)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogExcerpt(c.in, c.keep), c.want) << c.name;
    // Built from pieces of any size, the excerpt is the same.
    for (size_t step : {size_t{1}, size_t{2}, size_t{7}}) {
      ExcerptBuilder b(c.keep);
      for (size_t i = 0; i < c.in.size(); i += step) b.Append(c.in.substr(i, step));
      EXPECT_EQ(std::move(b).Finish(), c.want) << c.name << " in pieces of " << step;
    }
  }
  ExcerptBuilder b(4);
  b.Append("abcdef");
  EXPECT_TRUE(b.Full());
  b.Count(10);  // bytes never seen still count
  EXPECT_EQ(std::move(b).Finish(), "abcd... (12 bytes more)");
  EXPECT_EQ(LogExcerpt(std::string(5000, 'y')).size(),
            kLogExcerptBytes + 20);  // "... (904 bytes more)"
}

}  // namespace
}  // namespace common::text
