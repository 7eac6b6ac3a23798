#include "agent/toolkits/sys/util.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace agent::toolkits::sys {
namespace {

TEST(CheckRegexpList, WhiteAndBlackLists) {
  struct Case {
    std::string text;
    std::vector<std::string> patterns;
    bool white;
    bool want;
  };
  const Case cases[] = {
      {"/dev/sda1", {}, true, false},  // empty white list selects nothing
      {"/dev/sda1", {}, false, true},  // empty black list rejects nothing
      {"/dev/sda1", {"^/dev/"}, true, true},
      {"tmpfs", {"^/dev/"}, true, false},
      {"nvme0n1p1", {"p[0-9]+$"}, false, false},  // unanchored search, black list hit
      {"nvme0n1", {"p[0-9]+$"}, false, true},
      {"sda", {"^vd", "sd"}, true, true},  // any pattern of the list
      {"xsda", {"^sd"}, true, false},
      {"a.b", {"a\\.b"}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckRegexpList(c.text, c.patterns, c.white), c.want)
        << c.text << " white=" << c.white;
  }
}

TEST(CheckRegexpList, InvalidPatternMatchesNothingAndIsLoggedOnce) {
  testsupport::LogCapture log;
  const std::vector<std::string> bad = {"(sd", "^vd"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(CheckRegexpList("(sd", bad, true));
    EXPECT_TRUE(CheckRegexpList("vda", bad, true)) << "the valid pattern after it still counts";
    EXPECT_TRUE(CheckRegexpList("sda", {"(sd"}, false))
        << "an invalid black pattern rejects nothing";
  }
  EXPECT_EQ(log.Count("[ERROR][sys][CheckRegexpList] invalid pattern (sd: missing )"), 1)
      << log.Text();

  // The first match ends the test: a pattern after it is never compiled, so never reported.
  EXPECT_TRUE(CheckRegexpList("sda", {"sd", "[z-a]"}, true));
  EXPECT_EQ(log.Count("[z-a]"), 0);
}

// Reloads may name new patterns for ever: the cache stays bounded and still answers right.
TEST(CheckRegexpList, CacheBoundedAcrossEverNewPatterns) {
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(CheckRegexpList("dev" + n, {"^dev" + n + "$"}, true)) << i;
    ASSERT_FALSE(CheckRegexpList("dev" + n + "x", {"^dev" + n + "$"}, true)) << i;
  }
  EXPECT_LE(CachedPatternCount(), 512u);
}

TEST(CheckRegexpList, SharedBetweenThreads) {
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string p = "^dev" + std::to_string((i + t) % 17) + "$";
        if (!CheckRegexpList("dev" + std::to_string((i + t) % 17), {p}, true)) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace agent::toolkits::sys
