// The notification protocol against a real unix datagram socket, and what the environment a
// service manager sets is taken to mean.
#include "common/systemd/notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/notify_socket.h"
#include "tests/support/support.h"

namespace common::systemd {
namespace {

TEST(Notify, EnvironmentAsTheManagerSetsIt) {
  using std::chrono::microseconds;
  struct Case {
    const char* socket;
    const char* usec;
    const char* pid;
    std::string wantSocket;
    std::optional<microseconds> wantWatchdog;
  } cases[] = {
      {"/run/systemd/notify", "60000000", nullptr, "/run/systemd/notify", microseconds(60000000)},
      {"@abstract", "30000000", "4242", "@abstract", microseconds(30000000)},
      // The watchdog is another process's (a parent passed the variables on).
      {"/run/n", "30000000", "1", "/run/n", std::nullopt},
      {"relative/path", "0", nullptr, "", std::nullopt},
      {"@", "abc", "4242x", "", std::nullopt},
      {nullptr, nullptr, nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    Environment e = ParseEnvironment(c.socket, c.usec, c.pid, 4242);
    EXPECT_EQ(e.notifySocket, c.wantSocket) << (c.socket ? c.socket : "null");
    EXPECT_EQ(e.watchdog, c.wantWatchdog) << (c.usec ? c.usec : "null");
  }
}

TEST(Notify, DatagramsReachPathAndAbstractSockets) {
  testsupport::TempDir dir;
  testsupport::NotifySocket byPath(dir.Join("notify"));
  testsupport::NotifySocket abstract("@agent-notify-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(byPath.ok());
  ASSERT_TRUE(abstract.ok());
  ASSERT_TRUE(SendTo(byPath.path(), "READY=1").ok());
  ASSERT_TRUE(SendTo(abstract.path(), "RELOADING=1\nMONOTONIC_USEC=5").ok());
  EXPECT_EQ(byPath.Receive(std::chrono::seconds(5)), "READY=1");
  EXPECT_EQ(abstract.Receive(std::chrono::seconds(5)), "RELOADING=1\nMONOTONIC_USEC=5");
}

TEST(Notify, AManagerThatIsGoneIsAnErrorNotAWait) {
  testsupport::TempDir dir;
  EXPECT_FALSE(SendTo(dir.Join("nobody"), "WATCHDOG=1").ok());
  EXPECT_FALSE(SendTo("x", "READY=1").ok());
}

// The variables are taken once and removed, so that children do not inherit them; without a
// socket Notify sends nothing and succeeds.
TEST(Notify, TakenOnceAndRemoved) {
  ::setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1);
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  const Environment& e = TakeEnvironment();
  EXPECT_EQ(e.notifySocket, "/nonexistent/notify");
  EXPECT_EQ(::getenv("NOTIFY_SOCKET"), nullptr);
  EXPECT_EQ(::getenv("WATCHDOG_USEC"), nullptr);
  EXPECT_FALSE(Notify("READY=1").ok());  // the socket does not exist
  ::setenv("NOTIFY_SOCKET", "/elsewhere", 1);
  EXPECT_EQ(TakeEnvironment().notifySocket, "/nonexistent/notify");
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace common::systemd
