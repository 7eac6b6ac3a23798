// The agent's start sequence, its start record in fatal.log and its stop on a signal.
#pragma once

#include <string>

namespace agent {

inline constexpr const char* kVersion = "2.3.3";

// Blocks SIGINT, SIGTERM, SIGQUIT and SIGHUP in the calling thread (and so in every thread
// started after) and ignores SIGPIPE; then starts the thread that waits for them. A termination
// signal that arrives before stop() waits takes its default effect; SIGHUP reloads the
// configuration as /api/reload does (held until start-up has finished).
void InstallSignalHandling();

// From now on a termination signal is held for stop() (one signal) instead of taking its
// default effect, and SIGHUP reloads the configuration at once. True when a SIGHUP came before:
// the caller then reloads once start-up has finished.
bool armStop();
// Waits for SIGINT, SIGTERM or SIGQUIT, writes the stop lines and returns true.
bool stop();

// The "agent start time:" line for fatal.log.
std::string FatalInfoLine();
// Appends the start line to log.logdir/fatal.log.
void catchFatalInfo();

// Runs the agent: the start sequence, then the wait for a signal. Never returns.
[[noreturn]] void Run(const std::string& configPath);

}  // namespace agent
