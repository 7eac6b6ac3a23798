// What an operator meets of the log: file modes, the journal's priority prefix, and conditions
// that repeat every cycle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brantle/log/log.h"
#include "brantle/log/repeat.h"
#include "brantle/log/stdlog.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace brantle::log {
namespace {

using testsupport::TempDir;

// Even with an empty file-creation mask, logs are never executable nor world-readable.
TEST(Modes, LogFilesAndTheirDirectory) {
  TempDir dir;
  const mode_t old = ::umask(0);
  auto logger = Logger::NewRotate(dir.Join("a/b"), "m_", ".log", 1);
  ::umask(old);
  ASSERT_TRUE(logger.ok());
  (*logger)->Close();
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("a/b"))) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(Journal, PriorityByLevelWord) {
  const std::pair<const char*, int> cases[] = {
      {"[ERROR][config][LoadConfig] use -c to specify configuration file", 3},
      {"[WARN][ns][InitNameService] no answer", 4},
      {"[INFO][http][StartHttp] http listening", 6},
      {"[DEBUG]x", 7},
      {"[FATAL]x", 2},
      {"[main] stopping agent ok", 6},
      {"ERROR without brackets", 6},
      {"", 6},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(SyslogPriority(msg), want) << msg;
}

// The journal is recognised by the device and inode of the stream itself, so a $JOURNAL_STREAM
// inherited by a process whose standard error went elsewhere is ignored.
TEST(Journal, StreamIsRecognisedByDeviceAndInode) {
  TempDir dir;
  int a = ::open(dir.Join("a").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  int b = ::open(dir.Join("b").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  struct stat st;
  ASSERT_EQ(::fstat(a, &st), 0);
  const std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  EXPECT_TRUE(IsJournalStream(a, named.c_str()));
  EXPECT_FALSE(IsJournalStream(b, named.c_str()));
  for (const char* bad : {"", ":", "12", "x:1", "1:2:3", "1:"}) {
    EXPECT_FALSE(IsJournalStream(a, bad)) << bad;
  }
  EXPECT_FALSE(IsJournalStream(a, nullptr));
  ::close(a);
  ::close(b);
}

// Started, then once per period with the count, then ended; a changed text starts anew.
TEST(Repeating, StartHourlyCountAndEnd) {
  testsupport::LogCapture log;
  common::time::FakeClock clock;
  Repeating r(std::chrono::hours(1), &clock);
  const std::string msg =
      "[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: bad mode";
  for (int i = 0; i <= 720; ++i) {  // two hours of 10 s cycles
    r.Holds(kLevelError, msg);
    clock.Advance(std::chrono::seconds(10));
  }
  r.Ended();
  r.Ended();  // once only
  r.Holds(kLevelError, msg);
  r.Holds(kLevelError, msg + "!");
  const std::string text = log.Text();
  EXPECT_EQ(log.Count("[ERROR]" + msg + "\n"), 2) << text;  // the first start and the restart
  EXPECT_EQ(log.Count("[ERROR]" + msg + " (repeated 360 times since the last report)\n"), 2)
      << text;
  EXPECT_EQ(log.Count("[INFO]" + msg + " (no longer so, after 721 times)\n"), 1) << text;
  EXPECT_EQ(log.Count("[ERROR]" + msg + "!\n"), 1) << text;
  EXPECT_EQ(log.Count(msg), 6) << text;
}

}  // namespace
}  // namespace brantle::log
