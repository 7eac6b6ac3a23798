/*
 * Gives tests scratch directories, whole-file reads and writes, polling, a free loopback port and
 * child processes with inspectable output. A child writes straight to two files in its work
 * directory, so its output can be read while it runs or after it was killed, and no pipe can fill
 * up and block it. Waiting goes through one polling loop, and the end of a child is recorded once,
 * after which its status comes from the object.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp overwrites the six X in place, so the template has to be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields no characters, so the result is "".
  ss << f.rdbuf();
  return ss.str();
}

std::string ReadFiles(const std::string& dir) {
  std::string all;
  std::error_code ec;
  // With ec a missing directory gives the end iterator and the loop does not run. The order of the
  // entries is unspecified.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) all += ReadFile(e.path());
  }
  return all;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, so a condition that came true during the final sleep still counts, and a zero
  // timeout still tests cond once.
  return cond();
}

Child::Child(std::vector<std::string> argv, const std::string& workDir,
             std::map<std::string, std::string> env) {
  static int seq = 0;
  // Pid and counter keep children that share a work directory apart: _0.out, then _1.out.
  std::string base = workDir + "/child" + std::to_string(::getpid()) + "_" + std::to_string(seq++);
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  std::vector<std::string> envStrings;
  // Inherited entries that env overrides are left out, so the child never sees two values for one
  // key.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!env.count(key)) envStrings.push_back(kv);
  }
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These arrays point into argv and envStrings, which must not change before execve. They are
  // built before the fork because a child of a threaded process should not allocate memory.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies must not leave servers behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test process may block signals in its threads; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Opened before chdir, because a relative workDir makes these paths relative to the parent's
    // directory.
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(workDir.c_str()) != 0) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child so that no zombie stays behind.
    Wait(std::chrono::seconds(5));
  }
}

std::string Child::Stdout() const { return ReadFile(outPath_); }
std::string Child::Stderr() const { return ReadFile(errPath_); }

void Child::Signal(int sig) { ::kill(pid_, sig); }

bool Child::Wait(std::chrono::milliseconds timeout) {
  // The pid can be reaped only once; later calls must not reach waitpid again.
  if (done_) return true;
  return WaitFor(
      [&] {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // 0 means still running and -1 an error; both keep the poll going until the timeout.
        if (r != pid_) return false;
        done_ = true;
        if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) termSignal_ = WTERMSIG(status);
        return true;
      },
      timeout);
}

RunResult RunToEnd(std::vector<std::string> argv, const std::string& workDir,
                   std::map<std::string, std::string> env) {
  Child c(std::move(argv), workDir, std::move(env));
  c.Wait();
  return {c.ExitStatus(), c.TermSignal(), c.Stdout(), c.Stderr()};
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace testsupport
