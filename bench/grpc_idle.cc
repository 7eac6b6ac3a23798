// What the gRPC library costs this process between calls: the CPU and wake-ups of each of its
// threads while idle, with a channel kept open after one call (as a pool keeps it) and with
// every channel closed after it, the CPU of one call on a fresh channel, and what closing the
// last channel costs the closing thread.
//   grpc_idle ADDR SECONDS [CALLS]
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "grpc/grpc.h"
#include "grpcpp/grpcpp.h"
#include "message/proto3/orvex3/orvex3.grpc.pb.h"

namespace {

struct Task {
  std::string name;
  long long ns = 0;
  long long wakes = 0;
};

std::map<int, Task> tasks() {
  std::map<int, Task> out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int tid = std::stoi(e->d_name);
    std::string base = std::string("/proc/self/task/") + e->d_name;
    Task t;
    std::ifstream(base + "/comm") >> t.name;
    std::ifstream(base + "/schedstat") >> t.ns;
    std::ifstream st(base + "/status");
    for (std::string line; std::getline(st, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.wakes = std::stoll(line.substr(24));
    }
    out[tid] = t;
  }
  closedir(d);
  return out;
}

long rssAnonKiB() {
  std::ifstream st("/proc/self/status");
  for (std::string line; std::getline(st, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

double threadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double cpuMs() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

bool call(const std::shared_ptr<grpc::Channel>& ch) {
  auto stub = orvex3::Transfer::NewStub(ch);
  orvex3::TransferRequest req;
  auto* v = req.add_metricvalues();
  v->set_metric("m");
  orvex3::TransferResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  return stub->Update(&ctx, req, &resp).ok();
}

std::shared_ptr<grpc::Channel> dial(const std::string& addr) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
}

void idle(const char* what, int seconds) {
  auto before = tasks();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = tasks();
  std::printf("%s: %d threads\n", what, static_cast<int>(after.size()));
  double per = 60.0 / seconds;
  for (auto& [tid, t] : after) {
    auto b = before.count(tid) ? before[tid] : Task{};
    std::printf("  %-20s %8.2f ms/min %7.1f wakes/min\n", t.name.c_str(), (t.ns - b.ns) / 1e6 * per,
                (t.wakes - b.wakes) * per);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string addr = argv[1];
  int seconds = std::stoi(argv[2]);
  idle("before any gRPC", seconds);
  {
    auto ch = dial(addr);
    std::printf("call ok: %d\n", call(ch));
    idle("one channel kept open", seconds);
  }
  idle("every channel closed", seconds);
  int n = argc > 3 ? std::stoi(argv[3]) : 50;
  long a0 = rssAnonKiB();
  double c0 = cpuMs();
  for (int i = 0; i < n; ++i) call(dial(addr));
  double c1 = cpuMs();
  std::printf("anonymous memory: %ld KiB before %d fresh calls, %ld KiB after\n", a0, n,
              rssAnonKiB());
  auto ch = dial(addr);
  call(ch);
  double c2 = cpuMs();
  for (int i = 0; i < n; ++i) call(ch);
  double c3 = cpuMs();
  std::printf("one call on a fresh channel: %.3f ms CPU; on an open one: %.3f ms CPU\n",
              (c1 - c0) / n, (c3 - c2) / n);
  // What closing the last channel costs the thread that closes it: the library shuts down there.
  double closing = 0, longest = 0;
  for (int i = 0; i < n; ++i) {
    auto last = dial(addr);
    call(last);
    double t0 = threadCpuMs();
    auto w0 = std::chrono::steady_clock::now();
    last.reset();
    closing += threadCpuMs() - t0;
    longest = std::max(
        longest,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
  }
  std::printf("closing the last channel: %.3f ms CPU on the closing thread, at most %.1f ms long\n",
              closing / n, longest);
  // The same with the library held initialised: its threads stay, the channels come and go.
  grpc_init();
  call(dial(addr));
  idle("every channel closed, library held", seconds);
  double h0 = cpuMs();
  for (int i = 0; i < n; ++i) call(dial(addr));
  std::printf("library held: one call on a fresh channel: %.3f ms CPU\n", (cpuMs() - h0) / n);
  grpc_shutdown();
  return 0;
}
