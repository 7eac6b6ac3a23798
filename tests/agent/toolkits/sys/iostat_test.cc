/*
 * Checks how /proc/diskstats lines become per-device counters, from single numbers up to the file
 * under a host root. ParseInt covers the number syntax, CheckKernelRelease decides whether a
 * line's word count fits the kernel release, and ParseDiskStats applies that check line by line.
 * ListDiskStats adds the file access and the clock. Lines are either skipped, rejected with a log
 * line, or fail the whole sample, and the tests keep these three outcomes apart.
 */
#include "agent/toolkits/sys/iostat.h"

#include <gtest/gtest.h>

#include "agent/toolkits/sys/parse.h"
#include "tests/support/host_root.h"
#include "tests/support/log_capture.h"

namespace agent::toolkits::sys {
namespace {

// Both ends of the int64 range are accepted, and one past the upper end is a range error rather
// than a syntax error. Spaces are not trimmed, so " 1" is invalid. The messages are compared word
// for word, including the quoted input.
TEST(ParseInt, SignedDecimal) {
  struct Case {
    const char* in;
    int64_t want;  // when err is empty
    const char* err;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"-42", -42, ""},
      {"+7", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"1x", 0, "strconv.ParseInt: parsing \"1x\": invalid syntax"},
      {" 1", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto v = ParseInt(c.in);
    if (std::string(c.err).empty()) {
      ASSERT_TRUE(v.ok()) << c.in;
      EXPECT_EQ(*v, c.want);
    } else {
      EXPECT_EQ(v.status().message(), c.err);
    }
  }
}

const char* kInvalid = "[ERROR][sys][CheckKernelRelease] InValid kernel version:";

// The cases pin 14 words for 4.9, 18 for 4.18 up to 5.4, and 20 from 5.5 on. Minor versions must
// be compared as numbers: 5.10 needs 20 words, though as text it would sort before 5.5. A release
// without two numeric parts is rejected whatever the word count.
TEST(CheckKernelRelease, WordCountByRelease) {
  testsupport::LogCapture log;
  struct Case {
    const char* release;
    size_t n;
    bool want;
  };
  const Case cases[] = {
      {"4.9.0-13-arm64", 14, true},
      {"4.9.0", 18, false},
      {"4.18.0-305.el8", 18, true},
      {"4.19.90-2102.2.0.0062.aarch64", 14, false},
      {"4.19.90", 18, true},
      {"5.4.0", 18, true},
      {"5.5.0", 20, true},
      {"5.10.0-21-amd64", 20, true},
      {"5.10.0", 18, false},
      {"6.1.0", 20, true},
      {"", 14, false},
      {"5", 20, false},
      {"x.10", 20, false},
      {"5.y", 20, false},
  };
  int rejected = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(CheckKernelRelease(c.n, c.release), c.want) << c.release << " " << c.n;
    rejected += c.want ? 0 : 1;
  }
  EXPECT_EQ(log.Count(kInvalid), rejected) << "one ERROR line per rejected call";
  // The trailing line feed in the pattern shows that the release is logged in full, with nothing
  // after it.
  EXPECT_EQ(log.Count(std::string(kInvalid) + " 4.19.90-2102.2.0.0062.aarch64\n"), 1);
}

// Two devices of a 4.9 kernel (14 words), a loop device that never read, a short line.
constexpr const char* k49 =
    "   8       0 sda 7000 10 409600 3000 2000 20 81920 1000 0 2500 4000\n"
    "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0\n"
    "   8       1 sda1 100 0 800 10 5 0 40 2 1 11 12\n"
    " 1 2\n";

TEST(ParseDiskStats, Columns) {
  testsupport::LogCapture log;
  // Wall time and steady time are passed in separately and copied to the entries, so the test can
  // use fixed values for both.
  const auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const auto mono = std::chrono::steady_clock::time_point(std::chrono::seconds(5));
  auto got = ParseDiskStats(k49, "4.9.0", ts, mono);
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), 2u) << "loop0 never completed a read";
  const DiskStats& d = (*got)[0];
  // Major, minor and name are followed by eleven counters in a fixed order. Nearly all of sda's
  // values differ, so swapping two fields would show up.
  EXPECT_EQ(d.Major, 8);
  EXPECT_EQ(d.Minor, 0);
  EXPECT_EQ(d.Device, "sda");
  EXPECT_EQ(d.ReadRequests, 7000u);
  EXPECT_EQ(d.ReadMerged, 10u);
  EXPECT_EQ(d.ReadSectors, 409600u);
  EXPECT_EQ(d.MsecRead, 3000u);
  EXPECT_EQ(d.WriteRequests, 2000u);
  EXPECT_EQ(d.WriteMerged, 20u);
  EXPECT_EQ(d.WriteSectors, 81920u);
  EXPECT_EQ(d.MsecWrite, 1000u);
  EXPECT_EQ(d.IosInProgress, 0u);
  EXPECT_EQ(d.MsecTotal, 2500u);
  EXPECT_EQ(d.MsecWeightedTotal, 4000u);
  EXPECT_EQ(d.TS, ts);
  EXPECT_EQ((*got)[1].Mono, mono);
  // The two-word line is skipped silently: it never reaches the release check, or an ERROR would
  // be counted here.
  EXPECT_EQ(log.Count(kInvalid), 0);
}

TEST(ParseDiskStats, NewerKernelsAndRejectedLayouts) {
  testsupport::LogCapture log;
  // Twenty words: the 14 of the older layout and six more, which do not keep the line from being
  // accepted.
  const std::string line20 = "259 0 nvme0n1 50 1 2 3 4 5 6 7 0 9 10 0 0 0 0 0 0\n";
  auto got = ParseDiskStats(line20, "5.10.0", {}, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);
  got = ParseDiskStats(k49, "4.19.90", {}, {});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  // k49 has three full lines but only sda and sda1 are logged. loop0 is dropped for having no
  // reads before its layout is checked.
  EXPECT_EQ(log.Count(kInvalid), 2) << "one ERROR line per rejected line";
  got = ParseDiskStats(k49, "", {}, {});
  EXPECT_TRUE(got.ok() && got->empty()) << "no release recorded yet";
}

// Each bad line follows the valid rows of k49, so a failure here means that rows already parsed
// are discarded too. The four cases are a trailing letter, a negative counter, a non-numeric major
// and a value too large for 64 bits.
TEST(ParseDiskStats, OneMalformedNumberFailsTheSample) {
  for (const char* bad : {"8 0 sda 1 2 3 4 5 6 7 8 9 10 1x\n", "8 0 sda 1 2 3 4 -5 6 7 8 9 10 11\n",
                          "x 0 sda 1 2 3 4 5 6 7 8 9 10 11\n",
                          "8 0 sda 1 2 3 99999999999999999999 5 6 7 8 9 10 11\n"}) {
    auto got = ParseDiskStats(std::string(k49) + bad, "4.9.0", {}, {});
    EXPECT_FALSE(got.ok()) << bad;
  }
}

TEST(ListDiskStats, MissingFile) {
  testsupport::TempDir root;
  testsupport::ScopedHostRoot scoped(root.path());
  common::time::FakeClock clock;
  auto got = ListDiskStats("4.9.0", clock);
  ASSERT_FALSE(got.ok());
  // The message names the full path including the host root, so the log shows which file was
  // looked for.
  EXPECT_EQ(got.status().message(), root.path() + "/proc/diskstats not exists");
  std::filesystem::create_directories(root.Join("proc"));
  testsupport::WriteFile(root.Join("proc/diskstats"), k49);
  got = ListDiskStats("4.9.0", clock);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0].TS, clock.Now());
}

}  // namespace
}  // namespace agent::toolkits::sys
