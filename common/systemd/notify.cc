/*
 * Reads the service manager's variables once, then sends state strings as single datagrams to the
 * socket they name. TakeEnvironment hands the raw variables to ParseEnvironment, which drops
 * unusable values instead of reporting them, and keeps the result for the life of the process.
 * Notify fetches that result, so its first call also clears the variables if nothing did before,
 * and passes the socket to SendTo, which opens and closes a descriptor per message.
 */
#include "common/systemd/notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

namespace common::systemd {
namespace {

// The whole text must be a decimal number: "30s" stops before the end and a leading minus is
// refused, as is a value too large for the type.
bool parseUnsigned(const char* text, unsigned long long* out) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, *out);
  return ec == std::errc() && p == end;
}

std::once_flag taken;
Environment* env = nullptr;  // written once under taken

}  // namespace

Environment ParseEnvironment(const char* notifySocket, const char* watchdogUsec,
                             const char* watchdogPid, pid_t pid) {
  Environment e;
  // Only a path or an abstract name can be addressed; anything else is not a socket for us.
  if (notifySocket != nullptr && (notifySocket[0] == '/' || notifySocket[0] == '@') &&
      notifySocket[1] != '\0' && std::strlen(notifySocket) < sizeof(sockaddr_un::sun_path)) {
    e.notifySocket = notifySocket;
  }
  unsigned long long usec = 0;
  if (parseUnsigned(watchdogUsec, &usec) && usec > 0) {
    unsigned long long owner = 0;
    bool ours = watchdogPid == nullptr || (parseUnsigned(watchdogPid, &owner) &&
                                           owner == static_cast<unsigned long long>(pid));
    if (ours) e.watchdog = std::chrono::microseconds(usec);
  }
  return e;
}

const Environment& TakeEnvironment() {
  std::call_once(taken, [] {
    env = new Environment(ParseEnvironment(::getenv("NOTIFY_SOCKET"), ::getenv("WATCHDOG_USEC"),
                                           ::getenv("WATCHDOG_PID"), ::getpid()));
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  });
  return *env;
}

absl::Status SendTo(const std::string& socketPath, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() < 2 || socketPath.size() >= sizeof addr.sun_path) {
    return absl::InvalidArgumentError("notify socket: bad address " + socketPath);
  }
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  // An abstract address starts with a NUL byte, which takes the place of the '@'.
  if (socketPath[0] == '@') addr.sun_path[0] = '\0';
  // Count just the name's own bytes: in an abstract address trailing zeros would become part of
  // the name.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return absl::InternalError(std::string("notify socket: ") + std::strerror(errno));
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), len);
  // close may overwrite errno, so the send's error is saved first.
  int err = errno;
  ::close(fd);
  if (n < 0) {
    return absl::UnavailableError("notify " + socketPath + ": " + std::strerror(err));
  }
  return absl::OkStatus();
}

absl::Status Notify(std::string_view state) {
  const Environment& e = TakeEnvironment();
  if (e.notifySocket.empty()) return absl::OkStatus();
  return SendTo(e.notifySocket, state);
}

}  // namespace common::systemd
