// Delivery through a hostile transfer service, with the agent binary: the service runs, goes
// down, black-holes calls, fails them, answers slowly (each in turn), then goes down again and
// the agent is stopped with SIGTERM and started again during that outage. Every per-second series
// the agent sends must arrive whole; what a kill -9 during an outage loses is measured the same
// way.
//
//   reliability AGENT_BINARY [MINUTES (10)] [--kill9] [--frequency=SECONDS (60)]
//               [--outage=down|refusing|hanging|erroring|slow (down)] [--kill-after=SECONDS (75)]
//               [--splittime=SECONDS (60)]
//               [--full-disk=MOUNT [--end=term|kill9 (term)] [--free-kib=N (256)]
//                [--full-for=SECONDS (60)]]
//
// Prints each phase as it starts, then what the service received: values, distinct values,
// duplicates, slots missing from any series outside the restart, and the widest gaps. With
// --kill9, the service runs 30 s, then fails as --outage says for --kill-after seconds, and the
// agent is killed; the slots missing are those of values produced more than 1 s before the
// kill and never delivered after the restart (the goal is none), and the duplicates are shown.
//
// With --full-disk, MOUNT is a small file system of its own (a tmpfs) holding the spool
// (MOUNT/spool): the service runs 30 s and goes down; after 30 s of a plain outage a file
// MOUNT/filler leaves --free-kib free, the agent fills the rest and stays full --full-for
// seconds, then is stopped (SIGTERM, or SIGKILL with --end=kill9). The next agent starts on the
// full disk, the filler is removed 20 s later and the service comes back 30 s after that. Shown:
// the agent's CPU and ERROR log lines in the plain outage and in the full state, what the spool
// directory held at the stop, and what was lost as above.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file/file.h"
#include "common/http/client.h"
#include "tools/transfer_sink/audit.h"
#include "tools/transfer_sink/sink.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tools::transfer_sink::Behaviour;
using tools::transfer_sink::TransferSink;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Empty when the file cannot be read (not written yet).
std::string readFile(const std::string& path) { return common::file::ToString(path).value_or(""); }

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

class Agent {
 public:
  Agent(const std::string& binary, const std::string& work, int run) : work_(work) {
    const std::string out = work + "/agent" + std::to_string(run) + ".out";
    const std::string err = work + "/agent" + std::to_string(run) + ".err";
    out_ = out;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string cfg = work + "/cfg.json";
    const char* argv[] = {binary.c_str(), "-c", cfg.c_str(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      std::perror("posix_spawn");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 600 && readFile(out).find("start agent success") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Signals the agent and reaps it; returns how it ended.
  std::string Stop(int sig) {
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? "exit " + std::to_string(WEXITSTATUS(st))
                         : "signal " + std::to_string(WTERMSIG(st));
  }
  ~Agent() {
    if (pid_ > 0) Stop(SIGKILL);
  }
  // User and system CPU so far, from /proc/<pid>/stat (-1 once it is gone).
  double CpuSeconds() const {
    const std::string st = readFile("/proc/" + std::to_string(pid_) + "/stat");
    size_t at = st.rfind(')');
    if (at == std::string::npos) return -1;
    std::istringstream in(st.substr(at + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) in >> field;
    in >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  std::string work_, out_;
  pid_t pid_ = -1;
};

// Values the agent's collectors produced so far, from its statistics answer.
long long produced(int httpPort) {
  auto r = common::http::Get("http://127.0.0.1:" + std::to_string(httpPort) + "/api/stats");
  if (!r.ok()) return -1;
  // The key carries its tags: "orvex3.collect.build.in.data{...}":N
  size_t at = r->body.find("\"orvex3.collect.build.in.data");
  if (at == std::string::npos) return -1;
  at = r->body.find("\":", at + 1);
  return at == std::string::npos ? -1 : std::atoll(r->body.c_str() + at + 2);
}

void phase(TransferSink& sink, const char* name, int seconds) {
  std::printf("%lld  %-12s %3d s  (received so far: %lld values)\n",
              static_cast<long long>(nowUnix()), name, seconds,
              static_cast<long long>(sink.ValuesReceived()));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// No spool file holds anything and no journal is kept for a later try (the live journals,
// whose names start with a dot, stay).
bool spoolEmpty(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return true;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const bool kept = name.rfind(".inflight.", 0) == 0 && name.size() > 10 &&
                      name.find_first_not_of("0123456789", 10) == std::string::npos;
    if (name.rfind('.', 0) == 0 && !kept) continue;
    if (e.is_regular_file(ec) && fs::file_size(e.path(), ec) > 0) return false;
  }
  return true;
}

long long freeKib(const std::string& mount) {
  struct statvfs v;
  if (::statvfs(mount.c_str(), &v) != 0) return -1;
  return static_cast<long long>(v.f_bavail) * static_cast<long long>(v.f_frsize) / 1024;
}

// Writes MOUNT/filler until about `leaveKib` is free; returns the free KiB after.
long long fill(const std::string& mount, long long leaveKib) {
  const int fd = ::open((mount + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) {
    std::perror("open filler");
    std::exit(1);
  }
  const std::string chunk(1 << 20, 'x');
  for (long long room = freeKib(mount) - leaveKib; room > 0; room = freeKib(mount) - leaveKib) {
    const size_t n = static_cast<size_t>(std::min<long long>(room * 1024, chunk.size()));
    if (::write(fd, chunk.data(), n) <= 0) break;
  }
  ::close(fd);
  return freeKib(mount);
}

// ERROR lines the agents logged so far.
long long errorLines(const std::string& logdir) {
  long long n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(logdir, ec)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find("[ERROR]") != std::string::npos) ++n;
    }
  }
  return n;
}

// Whether a spool line of the series ("metric|tags") stamped t is in a file below dir.
bool onDisk(const std::string& dir, const std::string& series, int64_t t) {
  const size_t bar = series.find('|');
  const std::string metric = "\"Metric\":\"" + series.substr(0, bar) + "\"";
  const std::string tags = series.substr(bar + 1);
  const std::string tagKey = "\"Tags\":\"" + tags + "\"";
  const std::string stamp = "\"Timestamp\":" + std::to_string(t) + ",";
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find(metric) != std::string::npos && line.find(stamp) != std::string::npos &&
          (tags.empty() ? line.find("\"Tags\":") == std::string::npos
                        : line.find(tagKey) != std::string::npos)) {
        return true;
      }
    }
  }
  return false;
}

// The spool directory's files and sizes (apparent size; the journals included).
std::string listing(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    out += " " + e.path().filename().string() + "=" +
           std::to_string(e.is_regular_file(ec) ? fs::file_size(e.path(), ec) : 0);
  }
  return out;
}

// Per series, the seconds between its last value before the kill and the kill: what the kill
// lost (a series sampled every second, so 1 s is nothing lost).
void lostAtKill(const std::vector<orvex3::TransferRequest>& updates, int64_t kill, int64_t bound,
                const char* how) {
  std::map<std::string, int64_t> last;
  for (const auto& u : updates) {
    for (const auto& v : u.metricvalues()) {
      if (v.frequency() != 1 || v.timestamp() > kill) continue;
      auto& t = last[v.metric() + "|" + v.tags()];
      t = std::max<int64_t>(t, v.timestamp());
    }
  }
  int64_t worst = 0, sum = 0;
  for (const auto& [k, t] : last) {
    worst = std::max(worst, kill - t);
    sum += kill - t;
  }
  std::printf(
      "%s at %lld: per-second series %zu, last value before the kill at most %lld s "
      "earlier (mean %.1f s); bound %lld s: %s\n",
      how, static_cast<long long>(kill), last.size(), static_cast<long long>(worst),
      last.empty() ? 0.0 : static_cast<double>(sum) / static_cast<double>(last.size()),
      static_cast<long long>(bound), worst <= bound ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: reliability AGENT_BINARY [MINUTES] [--kill9] [--frequency=SECONDS]\n");
    return 2;
  }
  const std::string binary = fs::absolute(argv[1]);
  double minutes = 10;
  bool kill9 = false;
  int frequency = 60;
  std::string outage = "down";
  int killAfter = 75;
  int splittime = 60;
  std::string fullDisk;
  bool endKill9 = false;
  long long freeLeft = 256;
  int fullFor = 60;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--full-disk=", 0) == 0) {
      fullDisk = fs::absolute(argv[i] + 12);
    } else if (std::string(argv[i]) == "--end=kill9") {
      endKill9 = true;
    } else if (std::string(argv[i]) == "--end=term") {
      endKill9 = false;
    } else if (std::string(argv[i]).rfind("--free-kib=", 0) == 0) {
      freeLeft = std::max(0, std::atoi(argv[i] + 11));
    } else if (std::string(argv[i]).rfind("--full-for=", 0) == 0) {
      fullFor = std::max(1, std::atoi(argv[i] + 11));
    } else if (std::string(argv[i]).rfind("--splittime=", 0) == 0) {
      splittime = std::max(1, std::atoi(argv[i] + 12));
    } else if (std::string(argv[i]).rfind("--outage=", 0) == 0) {
      outage = argv[i] + 9;
    } else if (std::string(argv[i]).rfind("--kill-after=", 0) == 0) {
      killAfter = std::max(1, std::atoi(argv[i] + 13));
    } else if (std::string(argv[i]).rfind("--frequency=", 0) == 0) {
      frequency = std::max(1, std::atoi(argv[i] + 12));
    } else if (std::string(argv[i]) == "--kill9") {
      kill9 = true;
    } else {
      minutes = std::atof(argv[i]);
    }
  }
  char tmpl[] = "/tmp/agent-reliability-XXXXXX";
  const std::string work = ::mkdtemp(tmpl);
  const std::string spool = fullDisk.empty() ? work + "/spool" : fullDisk + "/spool";
  const int httpPort = freePort();

  TransferSink sink;
  if (!sink.Start()) return 1;
  // Default settings but for dense series: CPU, memory and load every second.
  std::ofstream(work + "/cfg.json") << R"({"ip":"127.0.0.2","zk":"",
  "heartbeat":{"timeout":5,"alive_interval":60},
  "transfer":{"addr":")" << sink.Address()
                                    << R"(","enabled":true,"interval":60,"timeout":10},
  "interval":{"cpu":1,"mem":1,"load":1,"net":60,"diskio":60,"agent":60},
  "log":{"logdir":")" << work << R"(/log","loglevel":"INFO"},
  "http":{"enabled":true,"listen_port":)"
                                    << httpPort << R"(},
  "package":{"size":1000,"frequency":)"
                                    << frequency << R"(,"queuelen":100000},
  "resend":{"enabled":true,"splittime":)"
                                    << splittime << R"(,"retentiontime":86400,"datadir":")" << spool
                                    << R"("}})";

  const int u = static_cast<int>(minutes * 6);  // a tenth of the run, in seconds
  std::vector<tools::transfer_sink::Pause> pauses;
  long long producedTotal = 0;
  auto first = std::make_unique<Agent>(binary, work, 1);
  std::string firstEnd, secondEnd;
  int64_t killedAt = 0;
  if (!fullDisk.empty()) {
    const std::string logdir = work + "/log";
    phase(sink, "up", 30);
    sink.Stop();
    double cpu0 = first->CpuSeconds();
    long long errs0 = errorLines(logdir);
    int64_t t0 = nowUnix();
    phase(sink, "down", 30);
    double cpu1 = first->CpuSeconds();
    long long errs1 = errorLines(logdir);
    int64_t t1 = nowUnix();
    std::printf("%lld  filler written: %lld KiB free of the spool's file system\n",
                static_cast<long long>(nowUnix()), fill(fullDisk, freeLeft));
    // The spool takes what is left; a page or two may stay free below the size of a line.
    int waited = 0;
    while (waited < 600 && freeKib(fullDisk) > 8) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ++waited;
    }
    std::printf("%lld  full after %d s: %lld KiB free\n", static_cast<long long>(nowUnix()), waited,
                freeKib(fullDisk));
    double cpu2 = first->CpuSeconds();
    long long errs2 = errorLines(logdir);
    int64_t t2 = nowUnix();
    phase(sink, "full", fullFor);
    double cpu3 = first->CpuSeconds();
    long long errs3 = errorLines(logdir);
    int64_t t3 = nowUnix();
    auto perMinute = [](double x, int64_t from, int64_t to) {
      return to > from ? x * 60.0 / static_cast<double>(to - from) : 0.0;
    };
    std::printf(
        "agent CPU: plain outage %.3f s a minute (%lld s), filling %.3f s a minute (%lld s), "
        "full %.3f s a minute (%lld s)\n"
        "ERROR lines: plain outage %lld, filling %lld, full %lld\n"
        "spool directory at the stop:%s\n",
        perMinute(cpu1 - cpu0, t0, t1), static_cast<long long>(t1 - t0),
        perMinute(cpu2 - cpu1, t1, t2), static_cast<long long>(t2 - t1),
        perMinute(cpu3 - cpu2, t2, t3), static_cast<long long>(t3 - t2), errs1 - errs0,
        errs2 - errs1, errs3 - errs2, listing(spool).c_str());
    producedTotal += produced(httpPort);
    const int64_t stop = nowUnix();
    firstEnd = first->Stop(endKill9 ? SIGKILL : SIGTERM);
    killedAt = stop;
    auto second = std::make_unique<Agent>(binary, work, 2);
    pauses.push_back({stop - 1, nowUnix() + 5});
    phase(sink, "restarted on the full disk", 20);
    fs::remove(fullDisk + "/filler");
    std::printf("%lld  filler removed: %lld KiB free\n", static_cast<long long>(nowUnix()),
                freeKib(fullDisk));
    phase(sink, "space back, service down", 30);
    sink.Start();
    std::printf("%lld  draining the spool\n", static_cast<long long>(nowUnix()));
    for (int i = 0; i < 900 && !spoolEmpty(spool); ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    phase(sink, "up", std::max(15, frequency + 10));  // past the batch timer
    producedTotal += produced(httpPort);
    std::printf("spool directory at the end:%s\n", listing(spool).c_str());
    secondEnd = second->Stop(SIGTERM);
  } else if (!kill9) {
    phase(sink, "up", u);
    sink.Stop();
    phase(sink, "down", u * 3 / 2);
    sink.Start();
    phase(sink, "up", u);
    sink.SetBehaviour({.delay = std::chrono::hours(1)});
    phase(sink, "black-holed", u * 3 / 2);
    sink.SetBehaviour({});
    phase(sink, "up", u);
    sink.SetBehaviour({.errorCode = grpc::StatusCode::INTERNAL});
    phase(sink, "erroring", u * 3 / 2);
    sink.SetBehaviour({});
    phase(sink, "up", u);
    sink.SetBehaviour({.delay = std::chrono::seconds(4)});
    phase(sink, "slow", u * 3 / 2);
    sink.SetBehaviour({});
    sink.Stop();
    phase(sink, "down", 40);
    producedTotal += produced(httpPort);
    const int64_t stop = nowUnix();
    firstEnd = first->Stop(SIGTERM);
    phase(sink, "stopped", 5);
    auto second = std::make_unique<Agent>(binary, work, 2);
    pauses.push_back({stop, nowUnix() + 5});
    phase(sink, "down", 30);
    sink.Start();
    std::printf("%lld  draining the spool\n", static_cast<long long>(nowUnix()));
    for (int i = 0; i < 900 && !spoolEmpty(spool); ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    phase(sink, "up", 70);  // past the batch timer, so the queue is empty too
    producedTotal += produced(httpPort);
    secondEnd = second->Stop(SIGTERM);
  } else {
    phase(sink, "up", 30);
    if (outage == "down") {
      sink.Stop();
    } else if (outage == "refusing") {
      sink.SetBehaviour({.errorCode = grpc::StatusCode::UNAVAILABLE});
    } else if (outage == "hanging") {
      sink.SetBehaviour({.delay = std::chrono::hours(1)});
    } else if (outage == "erroring") {
      sink.SetBehaviour({.errorCode = grpc::StatusCode::INTERNAL});
    } else if (outage == "slow") {
      sink.SetBehaviour({.delay = std::chrono::seconds(8)});
    } else {
      std::fprintf(stderr, "unknown --outage=%s\n", outage.c_str());
      return 2;
    }
    phase(sink, outage.c_str(), killAfter);
    producedTotal += produced(httpPort);
    const int64_t stop = nowUnix();
    firstEnd = first->Stop(SIGKILL);
    killedAt = stop;
    // What the killed agent left on disk, to tell a slot lost after the kill from one that was
    // never written (not produced: a starved collector skips a tick, or lost before the kill).
    std::error_code ec;
    fs::copy(spool, work + "/at-kill", fs::copy_options::recursive, ec);
    if (outage == "down") {
      sink.Start();
    } else {
      sink.SetBehaviour({});
    }
    auto second = std::make_unique<Agent>(binary, work, 2);
    // What entered the queue in the last second before the kill may be lost.
    pauses.push_back({stop - 1, nowUnix() + 5});
    std::printf("%lld  draining the spool\n", static_cast<long long>(nowUnix()));
    for (int i = 0; i < 900 && !spoolEmpty(spool); ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    phase(sink, "up", std::max(15, frequency + 10));  // past the batch timer
    producedTotal += produced(httpPort);
    secondEnd = second->Stop(SIGTERM);
  }
  const auto audit = tools::transfer_sink::Audit(sink.Updates(), pauses);
  std::printf("\nfirst agent: %s; second agent: %s\n", firstEnd.c_str(), secondEnd.c_str());
  if (producedTotal > 0) {
    // Read just before each stop: a collection round that falls between the reading and the
    // signal is delivered but not counted.
    std::printf(
        "produced (the collectors' own count, read just before each stop): %lld; "
        "distinct delivered: %lld; not delivered: %lld\n",
        producedTotal, static_cast<long long>(audit.distinct),
        std::max<long long>(0, producedTotal - audit.distinct));
  }
  std::printf("%s\n", tools::transfer_sink::Describe(audit).c_str());
  // A busiest-process series has values only while its process ranks among the busiest: its
  // gaps are the ranking's, not losses.
  auto ranked = [](const std::string& series) {
    return series.rfind("sys.host.topprocess.", 0) == 0;
  };
  int64_t missing = 0;
  for (const auto& g : audit.gaps) {
    if (!ranked(g.series)) missing += (g.to - g.from + g.frequency / 2) / g.frequency - 1;
  }
  std::printf("missing slots outside the busiest-process series: %lld\n",
              static_cast<long long>(missing));
  // Timestamps are whole seconds: a value stamped two seconds before the kill's second entered
  // the queue more than a second before the kill.
  if (kill9) {
    for (const auto& g : audit.gaps) {
      if (g.from >= killedAt - 1 || ranked(g.series)) continue;
      for (int64_t t = g.from + g.frequency; t < g.to && t < killedAt - 1; t += g.frequency) {
        std::printf("  slot %s at %lld: %s\n", g.series.c_str(), static_cast<long long>(t),
                    onDisk(work + "/at-kill", g.series, t) ? "on disk at the kill"
                                                           : "nowhere on disk at the kill");
      }
    }
  }
  if (killedAt > 0) {
    lostAtKill(sink.Updates(), killedAt, 2, kill9 || endKill9 ? "kill -9" : "SIGTERM");
  }
  // The second agent's stop spools what its last batch held: produced, not yet delivered.
  for (const char* which : {"first", "second"}) {
    const std::string err = readFile(work + "/agent" + (which[0] == 'f' ? "1" : "2") + ".err");
    size_t at = err.find("[main] stop:");
    if (at != std::string::npos) {
      std::printf("%s agent's stop: %s\n", which, err.substr(at, err.find('\n', at) - at).c_str());
    }
  }
  std::printf("work directory: %s\n", work.c_str());
  return missing == 0 ? 0 : 1;
}
