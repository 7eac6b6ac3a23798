// Runs external commands with a time limit: every collector that reads ps, ss, top or du and
// the plugin runner go through here, so that a hung command never stalls a collection loop and
// a pipeline never leaves stray children behind.
//
// A started command lives in a process group of its own (group id = its pid). A detached
// waiter thread reads its standard output (and error, when asked) until end of file, then
// reaps it; the waiter and the Command share the per-run state, so a caller that gave up at
// the time limit never has its buffers written after it returned, and the child is still
// reaped when it finally dies.
//
// Why posix_spawn and not fork: the agent is threaded; a forked copy of a threaded process may
// only call async-signal-safe functions, and copying a large address space is slow. The child
// gets a clean signal state (empty mask, default dispositions for SIGPIPE, SIGINT, SIGTERM and
// SIGQUIT: the agent blocks the last three and ignores SIGPIPE, which would make `top|head`
// and scripts misbehave) and no inherited descriptor above 2: close-on-exec alone is not
// enough, libraries open sockets without it.
//
// Threads: a Command belongs to one caller thread; CmdRunWithTimeout may be called from many
// threads at once on different Commands. Each run costs one short-lived thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::plugins {

namespace internal {
struct RunState;
}

// The full path of the first executable regular file called name in the directories of PATH
// (a name with a slash is taken as it is); NotFound when there is none.
absl::StatusOr<std::string> LookPath(const std::string& name);

class Command {
 public:
  // Output beyond this many bytes per stream is read and dropped, so a runaway command cannot
  // grow the agent without bound.
  static constexpr size_t kMaxOutput = 16u << 20;

  // program is run as given (resolve it with LookPath first); args[0] is the program's name.
  Command(std::string program, std::vector<std::string> args);
  // `sh -c line`, with sh resolved through PATH.
  static Command Shell(const std::string& line);

  Command(Command&&) = default;
  Command& operator=(Command&&) = default;
  ~Command();

  // Gathers standard error as well (the plugin runner); otherwise it goes to the null device.
  void CaptureStderr() { captureStderr_ = true; }

  // Starts the command once. A failure is also kept and reported by CmdRunWithTimeout.
  absl::Status Start();

  // The program path, for log lines.
  const std::string& Path() const { return program_; }
  // The child's process id; 0 before a successful start.
  pid_t Pid() const { return pid_; }

  // What the command wrote, as handed over by CmdRunWithTimeout: everything when it ended in
  // time, what had arrived by then when the limit expired.
  std::string& Stdout() { return stdout_; }
  std::string& Stderr() { return stderr_; }

 private:
  friend std::pair<absl::Status, bool> CmdRunWithTimeout(Command& cmd,
                                                         std::chrono::milliseconds timeout,
                                                         int64_t jobId);
  std::string program_;
  std::vector<std::string> args_;
  bool captureStderr_ = false;
  bool started_ = false;
  absl::Status startErr_;
  pid_t pid_ = 0;
  std::shared_ptr<internal::RunState> state_;  // shared with the waiter thread
  std::string stdout_;
  std::string stderr_;
};

// Waits for a started command at most timeout (from the call). Returns (wait result, false)
// when it ended in time: OK for exit status 0, else "exit status N" or "signal: <name>"; a
// command that failed to start gives (start error, false) at once. When the limit expires
// first, SIGKILL goes to the command's whole process group and the result is (result of the
// kill, true); the runner does not wait for the killed processes.
std::pair<absl::Status, bool> CmdRunWithTimeout(Command& cmd, std::chrono::milliseconds timeout,
                                                int64_t jobId);

// One run of a shell command line as every collector does it: a random job id, `sh -c line`,
// the limit, and the output the run handed over.
struct ShellResult {
  absl::Status err;
  bool isTimeout = false;
  std::string out;
};
ShellResult RunShell(const std::string& line, std::chrono::milliseconds timeout);

}  // namespace agent::plugins
