// Helpers shared by the tests: temporary directories, files, child processes and waiting on
// conditions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A directory removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
// The regular files of a directory, one after another (a log directory); "" when it is missing.
std::string ReadFiles(const std::string& dir);

// Polls cond every few milliseconds until it holds or timeout passes.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A child process with its standard output and error captured to files.
class Child {
 public:
  // Starts argv[0] with argv; env entries are added to (or replace in) the environment.
  Child(std::vector<std::string> argv, const std::string& workDir,
        std::map<std::string, std::string> env = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  void Signal(int sig);
  // Waits for the end; returns false on timeout.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Exited() const { return done_; }
  // Exit status, or -1 when ended by a signal.
  int ExitStatus() const { return exitStatus_; }
  // The signal that ended it, or 0.
  int TermSignal() const { return termSignal_; }

 private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  bool done_ = false;
  int exitStatus_ = -1;
  int termSignal_ = 0;
};

struct RunResult {
  int exitStatus = -1;  // -1 when ended by a signal or still running after 20 s
  int termSignal = 0;
  std::string out, err;
};

// Runs a command to completion (20 s at most).
RunResult RunToEnd(std::vector<std::string> argv, const std::string& workDir,
                   std::map<std::string, std::string> env = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace testsupport
