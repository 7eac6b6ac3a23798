// What a hostile plugin leaves behind in the agent: a script that ignores SIGTERM, puts one
// sleeper out of its process group (setsid) holding the output pipes, and sleeps past its
// limit. It is run N times through the command runner as the plugin runner runs it (stdout and
// stderr captured, limit 1 s); then, after a grace of 2 s, the program prints the threads,
// zombie children and descriptors of this process before and after, and the sleepers left
// outside the group, which it kills before it ends:
//   build/release/bench/hostile_plugin [runs=20]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/plugins/cmd.h"
#include "brantle/log/log.h"
#include "common/file/file.h"

namespace {

int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A process may leave between the listing and the read: its files read as empty.
std::string readSmall(const std::string& path) { return common::file::ToString(path).value_or(""); }

struct Census {
  int threads = 0;
  int fds = 0;
  int zombies = 0;
  std::vector<pid_t> marked;  // processes whose arguments carry the marker
};

Census take(const std::string& marker) {
  Census c;
  c.threads = countEntries("/proc/self/task");
  c.fds = countEntries("/proc/self/fd") - 1;  // the listing's own descriptor
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::string stat = readSmall(base + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 4 < stat.size()) {
      char state = stat[close + 2];
      long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
      if (ppid == self && state == 'Z') ++c.zombies;
    }
    std::string cmdline = readSmall(base + "/cmdline");
    if (cmdline.find(marker) != std::string::npos) c.marked.push_back(std::atoi(e->d_name));
  }
  if (d) ::closedir(d);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const auto dir =
      std::filesystem::temp_directory_path() / ("agent-hostile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  brantle::log::InitLogger((dir / "log").string(), "h_", ".log", 50, "ERROR");
  // GNU sleep takes a fraction: the pid in it marks this run's sleepers.
  const std::string marker = "100000." + std::to_string(::getpid());
  const std::string script = (dir / "hostile.sh").string();
  {
    std::ofstream f(script);
    f << "#!/bin/sh\ntrap '' TERM; setsid sleep " << marker << " & sleep " << marker << "\n";
  }
  ::chmod(script.c_str(), 0755);

  const Census before = take(marker);
  const auto start = std::chrono::steady_clock::now();
  int timeouts = 0;
  for (int i = 0; i < runs; ++i) {
    agent::plugins::Command cmd(script, {script});
    cmd.CaptureStderr();
    (void)cmd.Start();
    timeouts += agent::plugins::CmdRunWithTimeout(cmd, std::chrono::seconds(1), i).second;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Census after = take(marker);
  std::printf("runs %d (%d timed out) in %.1f s\n", runs, timeouts, secs);
  std::printf("threads     before %d after %d\n", before.threads, after.threads);
  std::printf("zombies     before %d after %d\n", before.zombies, after.zombies);
  std::printf("descriptors before %d after %d\n", before.fds, after.fds);
  std::printf("orphans     %zu (killed now)\n", after.marked.size());
  for (pid_t p : after.marked) ::kill(p, SIGKILL);
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  ::_exit(0);  // waiter threads of the old runner may still block in poll
}
