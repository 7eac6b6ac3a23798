/*
 * Runs a FileFollower on its own thread over a file in a temporary directory and checks which
 * lines it delivers, and in what order, while the file grows, is truncated, renamed, deleted or
 * turns up late. The follower's callback adds each line to lines_ under mu_, and the test thread
 * polls a copy until it equals the wanted list. Lines pile up for the whole test, so a later
 * expectation repeats the earlier ones.
 */
#include "agent/toolkits/sys/follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "common/thread/thread.h"
#include "tests/support/support.h"

namespace agent::toolkits::sys {
namespace {

using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;

class Follow : public ::testing::Test {
 protected:
  void start(const std::string& path) {
    follower_ = std::make_unique<FileFollower>(path);
    thread_ = common::thread::Start("follow-test", [this] {
                status_ = follower_->Run([this](std::string_view line) {
                  std::lock_guard<std::mutex> lock(mu_);
                  lines_.emplace_back(line);
                });
              }).value();
  }
  // Stop comes before join because the thread sits in Run until then; status_ is written by that
  // thread and may be read only after the join.
  void TearDown() override {
    if (follower_) follower_->Stop();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(status_.ok()) << status_;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool seen(std::vector<std::string> want) {
    return WaitFor([&] { return lines() == want; }, std::chrono::seconds(10));
  }
  // O_CREAT makes the file if it is missing, which the rotation tests use to recreate path_.
  void append(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  TempDir dir_;
  std::string path_ = dir_.Join("messages");
  std::unique_ptr<FileFollower> follower_;
  std::thread thread_;
  absl::Status status_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

TEST_F(Follow, FromTheStartHoldingAPartialLineAndLongLines) {
  WriteFile(path_, "one\ntwo\nthr");
  start(path_);
  // "thr" has no newline yet, so it is held back until "ee" completes it.
  ASSERT_TRUE(seen({"one", "two"}));
  const std::string longLine(200000, 'x');
  append(path_, "ee\n" + longLine + "\n");
  ASSERT_TRUE(seen({"one", "two", "three", longLine})) << "no line-length limit";
}

TEST_F(Follow, MissingFileThenCreated) {
  start(path_);
  append(path_, "first\n");
  ASSERT_TRUE(seen({"first"}));
}

TEST_F(Follow, TruncatedInPlaceStartsAgainAtZero) {
  WriteFile(path_, "aaaaaaaaaaaaaaaa\nbbbbbbbbbbbbbbbb\n");
  start(path_);
  ASSERT_TRUE(seen({"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"}));
  // 34 bytes have been read and the file is then 6 bytes long: reading on from offset 34 would
  // never find "after".
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  append(path_, "after\n");
  ASSERT_TRUE(seen({"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "after"}));
}

TEST_F(Follow, RotationReadsTheOldFileToItsEndFirst) {
  WriteFile(path_, "a\n");
  start(path_);
  ASSERT_TRUE(seen({"a"}));
  ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  append(path_ + ".1", "b\nunfinished");
  append(path_, "c\n");
  ASSERT_TRUE(seen({"a", "b", "unfinished", "c"})) << "the old file's last line ends with the file";
  // Deleted and recreated, twice.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  append(path_, "d\n");
  ASSERT_TRUE(seen({"a", "b", "unfinished", "c", "d"}));
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  append(path_, "e\n");
  ASSERT_TRUE(seen({"a", "b", "unfinished", "c", "d", "e"}));
}

TEST_F(Follow, DirectoryAppearingLater) {
  const std::string sub = dir_.Join("later");
  common::time::ManualClock clock;
  follower_ = std::make_unique<FileFollower>(sub + "/messages", &clock);
  thread_ = common::thread::Start("follow-test", [this] {
              status_ = follower_->Run([this](std::string_view line) {
                std::lock_guard<std::mutex> lock(mu_);
                lines_.emplace_back(line);
              });
            }).value();
  // Makes sure the follower has found no directory and is waiting on the clock before the
  // directory is created.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  std::filesystem::create_directory(sub);
  append(sub + "/messages", "x\n");
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(seen({"x"}));
  follower_->Stop();
  // Wakes a follower still asleep on the manual clock, so that it can notice the stop.
  clock.Advance(std::chrono::seconds(1));
  thread_.join();  // before the clock goes
}

}  // namespace
}  // namespace agent::toolkits::sys
