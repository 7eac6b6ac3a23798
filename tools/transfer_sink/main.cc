// transfer-sink: a development transfer and heartbeat service.
//
//   transfer-sink [--listen=127.0.0.1:0] [--record=FILE|-] [--plugins=FILE] [--klog=FILE]
//                 [--invalid=N] [--latency=N] [--delay-ms=N] [--fail-first=K] [--error-code=N]
//                 [--zk=HOST:PORT,... --register=PATH[,PATH...]]
//
// Prints "listening on HOST:PORT" once it serves, then records every request as a JSON line
// when --record is given, until SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "common/file/file.h"
#include "common/thread/thread.h"
#include "message/proto3/orvex3/json.h"
#include "tools/transfer_sink/sink.h"

namespace {

const char kHelp[] =
    "usage: transfer-sink [--listen=HOST:PORT] [--record=FILE|-] [--plugins=FILE] [--klog=FILE]\n"
    "                     [--invalid=N] [--latency=N] [--delay-ms=N] [--fail-first=K]\n"
    "                     [--error-code=N] [--zk=HOST:PORT,... --register=PATH[,PATH...]]\n"
    "\n"
    "A transfer and heartbeat service for development: answers the agent's calls, prints\n"
    "\"listening on HOST:PORT\" once it serves, and runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --listen=HOST:PORT    address to serve on (default 127.0.0.1:0, a free port)\n"
    "  --record=FILE|-       append every request as a JSON line to FILE (- for standard output)\n"
    "  --plugins=FILE        the plugin list to answer, JSON\n"
    "  --klog=FILE           the kernel-log keyword list to answer, JSON\n"
    "  --invalid=N           Invalid of every transfer answer\n"
    "  --latency=N           Latency of every transfer answer\n"
    "  --delay-ms=N          wait N ms before each answer\n"
    "  --fail-first=K        the first K calls fail with UNAVAILABLE\n"
    "  --error-code=N        every call fails with gRPC status N\n"
    "  --zk=HOST:PORT,...    ZooKeeper servers to register with (with --register)\n"
    "  --register=PATH,...   register this service's address as a name node under each\n"
    "                        ZooKeeper PATH (waits for the session), then serve\n"
    "  --help                this text\n";

// Ends with status 2 for a bad command line, while failures to listen or register give 1. Being
// noreturn, it lets callers use their values right after the check.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "%s\n%s", why.c_str(), kHelp);
  std::exit(2);
}

// Shared by both answer lists, with T selecting the decoder. An unreadable or undecodable file
// ends the process before the service starts.
template <class T>
void loadJson(const std::string& path, T& out) {
  auto text = common::file::ToString(path);
  if (!text.ok()) usage("cannot read " + path + ": " + std::string(text.status().message()));
  auto r = message::proto3::orvex3::FromJson(*text, out);
  if (!r.ok()) usage("cannot decode " + path + ": " + std::string(r.status.message()));
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a.rfind("--", 0) != 0) usage("unexpected argument " + a);
    size_t eq = a.find('=');
    if (eq == std::string::npos) usage("flags take --name=value: " + a);
    // Only the first '=' splits, so a value may contain more of them. "--latency=7" has it at
    // index 9, which gives the 7 characters "latency" and the value "7". A repeated flag keeps its
    // last value.
    flags[a.substr(2, eq - 2)] = a.substr(eq + 1);
  }
  // An absent flag counts as 0. strtoll has to stop at the end of the text, so "10x" is refused
  // instead of being read as 10.
  auto num = [&](const char* name) -> long long {
    auto it = flags.find(name);
    if (it == flags.end()) return 0;
    char* end = nullptr;
    long long v = std::strtoll(it->second.c_str(), &end, 10);
    if (*end != '\0') usage(std::string("--") + name + " takes a number");
    return v;
  };

  tools::transfer_sink::Options opts;
  std::string listen = flags.count("listen") ? flags["listen"] : "127.0.0.1:0";
  // The last colon separates the port, so a host that contains colons itself stays whole.
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) usage("--listen takes HOST:PORT");
  opts.host = listen.substr(0, colon);
  opts.port = std::atoi(listen.c_str() + colon + 1);
  if (flags.count("record")) {
    opts.record = flags["record"] == "-" ? stdout : std::fopen(flags["record"].c_str(), "a");
    if (!opts.record) usage("cannot open " + flags["record"]);
  }
  if (flags.count("plugins")) loadJson(flags["plugins"], opts.plugins);
  if (flags.count("klog")) loadJson(flags["klog"], opts.klog);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before any thread is started: threads inherit this mask, which leaves both signals
  // to sigwait below. An unblocked thread could take one with its default action and end the
  // process without an orderly stop.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Registration waits for a ZooKeeper session for as long as it takes, so a stop signal is
  // taken on its own thread: before the service is registered it ends the process at once.
  // Static: the detached thread may outlive main's frame.
  static std::mutex stopMu;
  static std::condition_variable stopCv;
  static bool stopAsked = false;
  static std::atomic<bool> serving{false};
  common::thread::GoOrExit("sink-stop", [set] {
    int sig = 0;
    sigwait(&set, &sig);
    // main may be in the middle of Register here, so the process leaves without running
    // destructors or exit handlers.
    if (!serving.load()) std::_Exit(1);
    // The flag changes under the mutex, so main cannot check it, miss the notification and then
    // sleep for good.
    std::lock_guard<std::mutex> lock(stopMu);
    stopAsked = true;
    stopCv.notify_all();
  });

  tools::transfer_sink::TransferSink sink(opts);
  tools::transfer_sink::Behaviour b;
  b.invalid = num("invalid");
  b.latency = num("latency");
  b.delay = std::chrono::milliseconds(num("delay-ms"));
  b.refuseFirst = static_cast<int>(num("fail-first"));
  // An absent flag gives 0, which is gRPC's OK.
  b.errorCode = static_cast<grpc::StatusCode>(num("error-code"));
  // Set before Start so that the very first call already meets this behaviour; --fail-first counts
  // from there.
  sink.SetBehaviour(b);
  // Listening comes before registering: with port 0 the real port is known only now, and a
  // registered address should already answer.
  if (!sink.Start()) {
    std::fprintf(stderr, "cannot listen on %s\n", listen.c_str());
    return 1;
  }
  if (flags.count("register")) {
    std::string paths = flags["register"];
    // Walks the comma-separated list. For "/a,/b" the pieces start at 0 and 3; the last one has no
    // comma, so the end of the text stands in for it, and start becomes 6, past the length of 5.
    // Empty pieces are skipped.
    for (size_t start = 0; start <= paths.size();) {
      size_t comma = paths.find(',', start);
      if (comma == std::string::npos) comma = paths.size();
      std::string path = paths.substr(start, comma - start);
      start = comma + 1;
      if (path.empty()) continue;
      // The first failure ends the program, so it does not serve with only part of its paths
      // registered.
      if (auto s = sink.Register(flags["zk"], path); !s.ok()) {
        std::fprintf(stderr, "cannot register under %s: %s\n", path.c_str(),
                     std::string(s.message()).c_str());
        return 1;
      }
    }
  }
  // Printed only after all registrations, so whoever waits for this line can rely on them. The
  // flush matters because output to a pipe or file is buffered.
  std::printf("listening on %s\n", sink.Address().c_str());
  std::fflush(stdout);

  {
    // serving is set while the lock is held. A signal taken after that has to wait for the mutex,
    // which main gives up only inside wait, so the request is seen and the stop is orderly. The
    // predicate also covers spurious wake-ups.
    std::unique_lock<std::mutex> lock(stopMu);
    serving.store(true);
    stopCv.wait(lock, [&] { return stopAsked; });
  }
  sink.Stop();
  return 0;
}
