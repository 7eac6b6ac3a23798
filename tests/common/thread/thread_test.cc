/*
 * Runs thread starts inside a child whose task limit can be filled and lifted, to see how Go,
 * Start and GoOrExit act when the system refuses a thread. The child's exit status carries the
 * result back to the parent, which does the gtest checks. Go and Start hand back an error;
 * GoOrExit ends the process.
 */
#include "common/thread/thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "gtest/gtest.h"
#include "tests/support/support.h"
#include "tests/support/task_limit.h"

namespace common::thread {
namespace {

using testsupport::RunWithTaskLimit;
using testsupport::TaskLimit;

// Each check in the limited child has its own exit status, so a failure names the check.
TEST(Go, AFullTaskLimitIsAnErrorAndTheNextStartWorks) {
  std::string skip;
  int code = RunWithTaskLimit(
      [](TaskLimit& limit) {
        if (!limit.Block()) return 10;
        absl::Status go = Go("refused", [] {});
        std::fprintf(stderr, "Go under the limit: %s\n", go.ToString().c_str());
        if (go.code() != absl::StatusCode::kResourceExhausted) return 11;
        if (go.message() != "start thread refused: Resource temporarily unavailable") return 12;
        if (Start("refused", [] {}).ok()) return 13;
        if (!limit.Lift()) return 14;
        std::atomic<bool> ran{false};
        auto t = Start("lifted", [&] { ran = true; });
        if (!t.ok()) return 15;
        // The thread writes to ran by reference, so it must be joined before ran is read and
        // before the lambda's frame goes away.
        t->join();
        return ran ? 0 : 16;
      },
      &skip);
  if (code < 0) GTEST_SKIP() << skip;
  EXPECT_EQ(code, 0);
}

TEST(GoOrExit, EndsTheProcessWithStatusOneAndNamesTheThread) {
  testsupport::TempDir dir;
  const std::string errPath = dir.Join("stderr");
  // Opened here: the limited child may run as an unprivileged user.
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errFd, 0);
  std::string skip;
  int code = RunWithTaskLimit(
      [&](TaskLimit& limit) {
        ::dup2(errFd, 2);
        if (!limit.Block()) return 10;
        GoOrExit("c-cpu", [] {});
        return 0;
      },
      &skip);
  ::close(errFd);
  if (code < 0) GTEST_SKIP() << skip;
  // Status 1 can only come from GoOrExit itself: the lambda returns 10 if the limit fails and 0 if
  // GoOrExit comes back.
  EXPECT_EQ(code, 1);
  EXPECT_EQ(testsupport::ReadFile(errPath),
            "[ERROR][thread][GoOrExit] start thread c-cpu: Resource temporarily unavailable\n");
}

}  // namespace
}  // namespace common::thread
