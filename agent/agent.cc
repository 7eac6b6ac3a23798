#include "agent/agent.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "agent/cache/queue.h"
#include "agent/cache/spool.h"
#include "agent/cgroup/cgroup.h"
#include "agent/config/config.h"
#include "agent/cron/cleanlog.h"
#include "agent/cron/collect.h"
#include "agent/cron/heartbeat.h"
#include "agent/cron/plugin_feed.h"
#include "agent/funcs/agentretry.h"
#include "agent/funcs/mappers.h"
#include "agent/funcs/prometheus.h"
#include "agent/funcs/watchlist.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/transfer.h"
#include "agent/http/http.h"
#include "agent/ns/ns.h"
#include "agent/plugins/scheduler.h"
#include "brantle/common/exit.h"
#include "brantle/log/log.h"
#include "brantle/log/stdlog.h"
#include "common/thread/thread.h"
#include "common/time/clock.h"
#include "common/time/second_loop.h"

namespace agent {
namespace {

namespace blog = brantle::log;

const auto kProcessStart = std::chrono::steady_clock::now();

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return strsignal(sig);
  }
}

// The hand-over from the signal thread to stop(): one signal, taken only while stop() waits.
struct StopChannel {
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;  // guarded by mu
  int sig = 0;           // guarded by mu
};

StopChannel& channel() {
  static auto* c = new StopChannel();
  return *c;
}

void signalLoop() {
  sigset_t set = terminationSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    StopChannel& c = channel();
    std::unique_lock<std::mutex> lock(c.mu);
    if (c.waiting) {
      if (c.sig == 0) c.sig = sig;
      c.cv.notify_all();
      continue;
    }
    // Nobody is waiting for a stop yet (start-up is still running): the signal ends the
    // process as it would have without the agent's handling.
    lock.unlock();
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // only if the default effect did not end the process
  }
}

}  // namespace

void InstallSignalHandling() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  common::thread::GoOrExit("signals", signalLoop);
}

void armStop() {
  StopChannel& c = channel();
  std::lock_guard<std::mutex> lock(c.mu);
  c.waiting = true;
}

bool stop() {
  StopChannel& c = channel();
  int sig;
  {
    std::unique_lock<std::mutex> lock(c.mu);
    c.waiting = true;
    c.cv.wait(lock, [&] { return c.sig != 0; });
    sig = c.sig;
  }
  STDERR_LOGF("[main] stop begin.Signal: %s\n", signalName(sig));
  blog::INFOF("[main] stop agent.Signal: %s\n", signalName(sig));
  return true;
}

std::string FatalInfoLine() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t sec = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  std::tm tm;
  localtime_r(&sec, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = std::string("agent start time: ") + date;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  out += zone;
  double since =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  char m[64];
  std::snprintf(m, sizeof m, " m=+%.9f\n", since);
  out += m;
  return out;
}

void catchFatalInfo() {
  auto cfg = config::Config();
  std::string path = cfg->log.logdir.empty() ? "fatal.log" : cfg->log.logdir + "/fatal.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) {
    std::string err = path + ": " + std::strerror(errno);
    blog::INFOF("[main] open fatal path err: %s \n", err.c_str());
    std::printf("[main] open fatal path err: %s \n", err.c_str());
    return;
  }
  std::string line = FatalInfoLine();
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    blog::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %s\n",
                 std::strerror(errno));
  }
  ::close(fd);
}

void Run(const std::string& configPath) {
  // Before the first thread starts, so that no library thread takes a termination signal.
  InstallSignalHandling();

  config::LoadConfig(configPath, true);
  {
    auto cfg = config::Config();
    blog::InitLogger(cfg->log.logdir, cfg->log.logprefix, cfg->log.logsuffix, cfg->log.logsize,
                     cfg->log.loglevel);
  }
  ns::InitNameService();

  {
    std::string ip = config::Config()->ip;
    if (ip.empty() || !config::HasIpPattern(ip)) {
      STDERR_LOG("[INFO][main][main] ip is not configured,resolve it");
      config::InitLocalIp(true);
      common::thread::GoOrExit("ip-resolve", [] {
        common::time::SystemClock().Sleep(std::chrono::seconds(600));
        config::InitLocalIp(false);
      });
    }
  }

  funcs::RegisterGauges();
  grpc::GGrpcCache();
  grpc::HbsGrpcCache();

  {
    auto cfg = config::Config();
    auto* queue = new cache::ReceiveData(cfg->package.queuelen);  // lives as long as the process
    cache::SetReceiveDataCache(queue);
    queue->StoreMetricValue(cfg->package.queuelen);
    queue->PackageDataTimer(cfg->package.frequency);

    funcs::SetRetryCounters({&grpc::TransferStatistics().TransferRetryNum,
                             &grpc::TransferStatistics().TransferGrayRetryNum});
    funcs::BuildMappers();
    // The samplers, the spool scans and the ticker share one thread that wakes once a second.
    auto& seconds = common::time::Seconds();
    // The disk sampler needs the kernel release from its first pass on; recording it later
    // would skip every /proc/diskstats line of the passes before, each with an ERROR line.
    cgroup::SetCGroupSwitch();
    cron::InitDataHistory(seconds);
    // Idle connections are closed after a few seconds; the sweeps only read the name service's
    // cache: every half hour on the loop, the first half an hour from now.
    seconds.Add([passes = int64_t{0}]() mutable {
      auto now = std::chrono::steady_clock::now();
      grpc::GGrpcCache().CloseIdle(now);
      grpc::HbsGrpcCache().CloseIdle(now);
      if (++passes % grpc::GrpcCache::kSweepPeriod.count() != 0) return;
      grpc::GGrpcCache().SweepOnce("transferns");
      grpc::HbsGrpcCache().SweepOnce("heartbeatns");
    });
    seconds.Start("every-second");

    cache::CheckSpoolSettings();
    cache::GlobalSpool().FillPointTimmer(cfg->resend.datadir, seconds);
    if (!cfg->transfer.gray.empty()) {
      cache::GlobalSpool().FillPointTimmer(cfg->resend.datadirgray, seconds);
    }
  }

  common::thread::GoOrExit("heartbeat", [] { cron::UpdateHeartbeatAlive(); });
  cron::PluginFeedDeps feed;
  feed.agentVersion = kVersion;
  feed.newScheduler = plugins::NewPluginTask;
  feed.setWatchLists = funcs::SetServiceWatchLists;
  cron::StartPluginFeed(std::move(feed));
  cron::CleanLog(common::time::Seconds());
  // A new log file asks for a pass at once, so that the total limit holds between the 600 s
  // passes; the once-a-second loop runs it, so no thread waits for it.
  blog::SetNewFileHook(cron::RequestCleanLog);
  common::time::Seconds().Add([] { cron::CleanLogIfRequested(); });

  // Binds both listeners before start-up goes on, so that a failed bind ends the process here.
  http::StartHttp();

  cgroup::StartCGroup();

  common::time::Seconds().Add(
      [] { blog::INFOF("[main] ticker: %lld\n", static_cast<long long>(std::time(nullptr))); });
  // Every five minutes the heap gives back what a burst (pushes, an outage's spool files) left
  // free.
  common::time::Seconds().Add([passes = 0]() mutable {
    if (++passes % 300 != 0) return;
    malloc_trim(0);
  });

  cron::Collect();

  // From the success line on, a signal is held for stop() rather than ending the process at
  // once, so that whoever saw the line gets the orderly stop.
  armStop();

  std::printf("[main] start agent success\n");
  std::fflush(stdout);
  blog::INFO("[main] start agent success");
  catchFatalInfo();

  if (stop()) {
    // What is still queued or in flight goes to the spool rather than down with the process.
    if (auto* q = cache::ReceiveDataCache()) {
      auto c = q->StopAndSpool();
      STDERR_LOGF("[main] stop: %lld values spooled, %lld dropped\n",
                  static_cast<long long>(c.spooled), static_cast<long long>(c.dropped));
      blog::INFOF("[main] stop: %lld values spooled, %lld dropped\n",
                  static_cast<long long>(c.spooled), static_cast<long long>(c.dropped));
    }
    STDERR_LOG("[main] stopping agent ok");
    brantle::common::Exit(0);
  }
  brantle::common::Exit(0);
}

}  // namespace agent
