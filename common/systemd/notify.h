// The service manager's notification protocol: one datagram of "KEY=VALUE" lines to the unix
// socket named by $NOTIFY_SOCKET. Written here rather than taken from libsystemd: the protocol is
// a sendto() of a few bytes, and the library would add a shared object (and its own
// dependencies) to every process for it.
//
// The environment is read once, by TakeEnvironment at the start of the process, and then removed
// so that commands and plugin scripts the agent starts do not inherit a socket meant for the
// agent alone. Without $NOTIFY_SOCKET every call here does nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace common::systemd {

// What the service manager gave this process.
struct Environment {
  std::string notifySocket;  // empty: not started by a service manager that listens
  // The watchdog period (WatchdogSec), when set for this process ($WATCHDOG_PID absent or ours).
  std::optional<std::chrono::microseconds> watchdog;
};

// Parses the three variables as given (null for an unset one); pid is this process's id.
Environment ParseEnvironment(const char* notifySocket, const char* watchdogUsec,
                             const char* watchdogPid, pid_t pid);

// Reads the variables, removes them from the environment and keeps what they said for Notify.
// Call before any other thread starts (the environment is not thread-safe). Later calls return
// what the first one took.
const Environment& TakeEnvironment();

// Sends state (for example "READY=1") to socketPath: a path, or "@name" for the abstract
// namespace. Never blocks: a manager that does not read in time loses the datagram.
absl::Status SendTo(const std::string& socketPath, std::string_view state);

// SendTo the socket TakeEnvironment kept; OK and nothing sent without one.
absl::Status Notify(std::string_view state);

}  // namespace common::systemd
