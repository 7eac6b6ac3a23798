// Runs external commands with a time limit: the top-processes collector (top) and the plugin
// runner go through here, so that a hung command never stalls a collection loop and
// a pipeline never leaves stray children behind.
//
// A started command lives in a process group of its own (group id = its pid). The caller's
// thread does the whole wait: it polls the output pipes together with a pidfd of the child
// (or, on kernels before 5.3, wakes every 10 ms to ask waitid), so a run costs no thread.
// The child is reaped as soon as it exits, whatever holds its pipes:
// - ended in time: the rest of its group (background jobs the script did not wait for) is
//   killed with SIGKILL at once; what they wrote stays readable. The pipes are read to their
//   end, but for at most kGrace: a process that left the group (setsid) and still holds them
//   no longer keeps the call waiting for the limit.
// - limit expired: the group is killed, the pipes are closed, and the call waits at most
//   kGrace for the child to die and reaps it. A child that outlives even that (uninterruptible
//   sleep) is reaped by a later call.
// So no descriptor, zombie or thread outlives a call by more than kGrace.
//
// Why posix_spawn and not fork: the agent is threaded; a forked copy of a threaded process may
// only call async-signal-safe functions, and copying a large address space is slow. The child
// gets a clean signal state (empty mask, default dispositions for SIGPIPE, SIGINT, SIGTERM and
// SIGQUIT: the agent blocks the last three and ignores SIGPIPE, which would make `top|head`
// and scripts misbehave) and no inherited descriptor above 2: close-on-exec alone is not
// enough, libraries open sockets without it.
//
// Threads: a Command belongs to one caller thread; CmdRunWithTimeout may be called from many
// threads at once on different Commands.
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
struct Child;
}

// The full path of the first executable regular file called name in the directories of PATH
// (a name with a slash is taken as it is); NotFound when there is none.
absl::StatusOr<std::string> LookPath(const std::string& name);

class Command {
 public:
  // Output beyond this many bytes per stream is read and dropped (with one WARN line per
  // run), so a runaway command cannot grow the agent without bound.
  static constexpr size_t kMaxOutput = 16u << 20;
  // How long a run waits, after the child's exit or the kill at the limit, for the pipes to
  // end or the killed child to die.
  static constexpr std::chrono::milliseconds kGrace{1000};

  // program is run as given (resolve it with LookPath first); args[0] is the program's name.
  Command(std::string program, std::vector<std::string> args);
  // `sh -c line`, with sh resolved through PATH.
  static Command Shell(const std::string& line);

  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  // A command started and never waited for is killed with its group here.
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
  std::unique_ptr<internal::Child> child_;  // from a successful start to the end of the wait
  std::string stdout_;
  std::string stderr_;
};

// Waits for a started command at most timeout (from the call), then at most kGrace more (see
// the top of this file). Returns (wait result, false) when it ended in time: OK for exit
// status 0, else "exit status N" or "signal: <name>"; a command that failed to start gives
// (start error, false) at once. When the limit expires first, SIGKILL goes to the command's
// whole process group and the result is (result of the kill, true). One wait per Command.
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
