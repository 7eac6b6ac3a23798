#include "common/text/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace common::text {
namespace {

TEST(EscapeControl, NoOutsideTextCanBreakOrRewriteALogLine) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, \"json\": [1, 2]", "plain text, \"json\": [1, 2]"},
      // The forged line stays inside the line that carries it.
      {"[{\"Metric\":1}]\n[2026-12-17 21:00:00.1] [ERROR][main] FORGED\n",
       "[{\"Metric\":1}]\\n[2026-12-17 21:00:00.1] [ERROR][main] FORGED\\n"},
      {"cut\0here"s, "cut\\x00here"},
      {"a\r\tb\x1b[2Jc\x7f", "a\\r\\tb\\x1b[2Jc\\x7f"},
      // C1 controls (NEL, CSI) are two bytes in UTF-8; other text of that lead byte is kept.
      {"x\xC2\x85y\xC2\x9B\xC2\xA9", "x\\u0085y\\u009b\xC2\xA9"},
      {"\xC2", "\xC2"},
      {"back\\slash \xE2\x82\xAC", "back\\slash \xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.want) << c.in;
}

TEST(EscapeControl, LogSafeCutsBeforeEscaping) {
  std::string in(10, '\n');
  EXPECT_EQ(LogSafe(in, 2), "\\n\\n... (8 bytes more)");
}

}  // namespace
}  // namespace common::text
