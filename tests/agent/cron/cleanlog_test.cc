/*
 * Tests the removal of old agent log files by number and by age. The configuration store is shared
 * by the whole process, so the fixture sets a complete record for each test, and tests then change
 * single settings through UpdateConfig before they run cleanLog. A pass can also be asked for with
 * RequestCleanLog, which the logger calls on starting a new file, and CleanLogIfRequested carries
 * it out later. The separate ParseLogSeq test covers how a file name yields the date and number
 * that files are ordered by.
 */
#include "agent/cron/cleanlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "agent/config/config.h"
#include "brantle/log/log.h"
#include "tests/support/log_capture.h"

namespace agent::cron {
namespace {

using testsupport::WriteFile;

class CleanLogTest : public ::testing::Test {
 protected:
  // The fake clock starts at the real time because the files get real modification times when
  // written. The settings leave room for 500 / 50 = 10 files besides the newest, so 11 dated files
  // survive a pass.
  CleanLogTest() : clock_(std::chrono::system_clock::now()) {
    config::GlobalConfig cfg;
    cfg.log.logdir = dir_.path();
    cfg.log.logprefix = "agent";
    cfg.log.logsize = 50;
    cfg.log.logtotalsize = 500;
    cfg.log.logretention = 86400;
    config::SetConfig(cfg);
  }

  void file(const std::string& name, int64_t ageSeconds = 0) {
    WriteFile(dir_.Join(name), "x");
    if (ageSeconds == 0) return;
    auto t = std::chrono::system_clock::to_time_t(clock_.Now()) - ageSeconds;
    // The two entries are access and modification time, both set back by the wanted age from the
    // fake clock's present.
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Join(name).c_str(), ts, 0), 0);
  }
  std::set<std::string> left() {
    std::set<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  testsupport::LogCapture log_;
  testsupport::TempDir dir_;
  common::time::FakeClock clock_;
};

TEST_F(CleanLogTest, NumberLimitWithinOneDay) {
  std::set<std::string> want;
  // Thirteen files with room for 11, so numbers 0 and 1 go. The order is numeric: compared as
  // text, 10 would come before 2 and the wrong files would be removed.
  for (int i = 0; i <= 12; ++i) {
    file("agent20190304" + std::to_string(i) + ".log");
    if (i >= 2) want.insert("agent20190304" + std::to_string(i) + ".log");
  }
  file("fatal.log");
  file("agent.log");  // no date: never counted
  // A directory stays even though its name carries the prefix and the oldest date.
  std::filesystem::create_directory(dir_.Join("agent20190301"));
  want.insert({"fatal.log", "agent.log", "agent20190301"});
  cleanLog(&clock_);
  EXPECT_EQ(left(), want);
  EXPECT_EQ(log_.Count("[INFO][cron][CleanLog] remove log " + dir_.Join("agent201903040.log") +
                       " success"),
            1);
  EXPECT_EQ(log_.Count("[INFO][cron][CleanLog] remove log"), 2);
}

TEST_F(CleanLogTest, ANewDayKeepsTodaysFiles) {
  for (int i = 0; i <= 12; ++i) file("agent20190304" + std::to_string(i) + ".log");
  file("agent201903050.log");
  file("agent201903051.log");
  cleanLog(&clock_);
  std::set<std::string> want = {"agent201903050.log", "agent201903051.log"};
  // The two files of the new day take two of the 11 places, which leaves nine for the day before:
  // 4 to 12. Ordering by number alone would remove today's 0 and 1 first.
  for (int i = 4; i <= 12; ++i) want.insert("agent20190304" + std::to_string(i) + ".log");
  EXPECT_EQ(left(), want) << "the newest files by (date, number), whatever their numbers";
}

TEST_F(CleanLogTest, AgeAndTheRetentionMinimum) {
  config::UpdateConfig([](config::GlobalConfig& c) { c.log.logretention = 60; });
  file("agent201903040.log", 1800);
  file("agent201903041.log", 7200);
  file("fatal.log", 7200);
  cleanLog(&clock_);
  EXPECT_EQ(left(), (std::set<std::string>{"agent201903040.log", "fatal.log"}));
  // A retention of 60 is raised to one hour and written back to the store. That is why the file
  // aged 1800 seconds survives and the one aged 7200 does not; fatal.log is just as old but is
  // exempt.
  EXPECT_EQ(config::Config()->log.logretention, 3600);
}

TEST_F(CleanLogTest, NoPrefixNoCleaning) {
  config::UpdateConfig([](config::GlobalConfig& c) {
    c.log.logprefix = "";
    c.log.logretention = 60;
  });
  file("agent201903040.log", 7200);
  cleanLog(&clock_);
  EXPECT_EQ(left().size(), 1u);
  EXPECT_EQ(config::Config()->log.logretention, 60) << "nothing is written back either";
}

TEST_F(CleanLogTest, NoRoomKeepsTheNewestOnly) {
  // A negative total leaves no room for older files, yet the newest one is still kept.
  config::UpdateConfig([](config::GlobalConfig& c) { c.log.logtotalsize = -5; });
  for (int i = 0; i <= 3; ++i) file("agent20190304" + std::to_string(i) + ".log");
  cleanLog(&clock_);
  EXPECT_EQ(left(), std::set<std::string>{"agent201903043.log"});
}

TEST_F(CleanLogTest, UnreadableDirectory) {
  config::UpdateConfig([this](config::GlobalConfig& c) { c.log.logdir = dir_.Join("missing"); });
  cleanLog(&clock_);
  EXPECT_EQ(log_.Count("[ERROR][cron][CleanLog] read log dir failed:"), 1);
}

// The logger's switch to a new file asks for a pass, which the once-a-second loop's call runs:
// the directory holds no more than the number limit beyond the newest file however fast lines
// come between the 600 s passes.
TEST_F(CleanLogTest, ANewLogFileBringsAPass) {
  config::UpdateConfig([](config::GlobalConfig& c) {
    c.log.logsize = 1;
    c.log.logtotalsize = 2;  // the newest file and two more
  });
  auto logger = brantle::log::Logger::NewRotate(dir_.path(), "agent", ".log", 1);
  ASSERT_TRUE(logger.ok());
  // The hook belongs to the whole process, so it is cleared after the loop, before this test's
  // logger and directory go away.
  brantle::log::SetNewFileHook(RequestCleanLog);
  const std::string line(20000, 'x');
  size_t most = 0;
  for (int i = 0; i < 700; ++i) {  // 14 MB: a new file every 100 lines
    (*logger)->Output(brantle::log::kLevelInfo, line);
    ASSERT_TRUE((*logger)->Flush(std::chrono::seconds(5)));  // the size check sees each line
    CleanLogIfRequested(&clock_);
    // Measured after the pass that follows each line, so most is the highest number of files that
    // a pass ever left behind.
    most = std::max(most, left().size());
  }
  brantle::log::SetNewFileHook(nullptr);
  // One file exists from the start and seven more follow, which makes eight; three are kept, so
  // five removals are expected.
  EXPECT_EQ(most, 3u);
  // Lines 100, 200, ... 700 start files 1 to 7; each pass keeps the newest three.
  EXPECT_EQ(log_.Count("[INFO][cron][CleanLog] remove log"), 5);
  // Running a pass uses up the request, so this call does nothing until a new file is started
  // again.
  CleanLogIfRequested(&clock_);  // nothing was asked for since
  EXPECT_EQ(log_.Count("[INFO][cron][CleanLog] remove log"), 5);
}

TEST(ParseLogSeq, Names) {
  struct Case {
    const char* name;
    bool ok;
    const char* date;
    int64_t number;
  };
  // The eight digits after the prefix are the date and any digits right after them the number,
  // which is 0 when there are none, as with "x". Seven digits, or eight characters that are not
  // digits, make the name invalid.
  const Case cases[] = {
      {"agent201903040.log", true, "20190304", 0}, {"agent2019030412.log", true, "20190304", 12},
      {"agent20190304.log", true, "20190304", 0},  {"agent20190304x.log", true, "20190304", 0},
      {"agent2019030.log", false, "", 0},          {"agent.log", false, "", 0},
      {"agentabcdefgh1.log", false, "", 0},
  };
  for (const auto& c : cases) {
    LogSeq s;
    EXPECT_EQ(parseLogSeq(c.name, "agent", &s), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(s.date, c.date) << c.name;
    EXPECT_EQ(s.number, c.number) << c.name;
  }
  LogSeq s;
  ASSERT_TRUE(parseLogSeq("brantle_201903047.log", "brantle_", &s)) << "any prefix length";
  EXPECT_EQ(s.number, 7);
}

}  // namespace
}  // namespace agent::cron
