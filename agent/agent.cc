#include "agent/agent.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
#include "agent/http/router.h"
#include "agent/ns/ns.h"
#include "agent/plugins/scheduler.h"
#include "agent/plugins/stats.h"
#include "brantle/common/exit.h"
#include "brantle/log/log.h"
#include "brantle/log/repeat.h"
#include "brantle/log/stdlog.h"
#include "brantle/utils/nameservice/nameservice.h"
#include "brantle/utils/zookeeper/zookeeper.h"
#include "common/systemd/notify.h"
#include "common/systemd/watchdog.h"
#include "common/thread/thread.h"
#include "common/time/clock.h"
#include "common/time/second_loop.h"

namespace agent {
namespace {

namespace blog = brantle::log;

const auto kProcessStart = std::chrono::steady_clock::now();

// The termination signals and SIGHUP, the reload.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Tells the service manager (when there is one) about the agent's state; a failure is logged,
// once while it repeats.
void notifyManager(std::string_view state) {
  static auto* failing = new blog::Repeating();
  absl::Status s = common::systemd::Notify(state);
  if (s.ok()) {
    failing->Ended();
    return;
  }
  failing->Holds(blog::kLevelWarn, "[main][notify] " + std::string(s.message()));
}

// SIGHUP: the configuration is read again as /api/reload reads it.
void reloadOnSignal() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  notifyManager("RELOADING=1\nMONOTONIC_USEC=" +
                std::to_string(static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000));
  STDERR_LOG("[INFO][main] SIGHUP: reload the configuration");
  blog::INFO("[main] SIGHUP: reload the configuration");
  absl::Status s = http::ReloadConfiguration();
  if (!s.ok()) {
    STDERR_LOG("[ERROR][main] SIGHUP: reload failed, the running configuration stays:",
               s.message());
  }
  notifyManager("READY=1");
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
  bool waiting = false;        // guarded by mu
  int sig = 0;                 // guarded by mu
  bool reloadPending = false;  // guarded by mu: a SIGHUP came during start-up
};

StopChannel& channel() {
  static auto* c = new StopChannel();
  return *c;
}

void signalLoop() {
  sigset_t set = handledSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    StopChannel& c = channel();
    std::unique_lock<std::mutex> lock(c.mu);
    if (sig == SIGHUP) {
      // During start-up the reload waits for its end: the subsystems it reconfigures may not
      // exist yet.
      if (!c.waiting) {
        c.reloadPending = true;
        continue;
      }
      lock.unlock();
      reloadOnSignal();
      continue;
    }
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

// The send queue's calls, each counted as a wait of at most its deadline plus a margin for the
// dial and the answer.
class WatchedTransfer final : public grpc::TransferClient {
 public:
  absl::Status Update(grpc::MetricValues& value, int retry) override {
    common::systemd::BoundedWait call(bound());
    return grpc::DefaultTransferClient().Update(value, retry);
  }
  absl::Status UpdateGary(grpc::MetricValues& value) override {
    common::systemd::BoundedWait call(bound());
    return grpc::DefaultTransferClient().UpdateGary(value);
  }

 private:
  static common::systemd::Duration bound() {
    return grpc::TransferTimeout() + std::chrono::seconds(30);
  }
};

// Sends WATCHDOG=1 from the once-a-second loop while every watched thread makes progress; a
// stalled thread is named once on standard error and in the log.
void startWatchdog(std::chrono::microseconds period) {
  auto* dog = new common::systemd::Watchdog(common::systemd::ProcessLiveness(), period,
                                            [](std::string_view s) { notifyManager(s); });
  common::time::Seconds().Add([dog] {
    auto pass = dog->Tick();
    if (!pass.changed) return;
    if (pass.stalled.empty()) {
      STDERR_LOG("[INFO][main][watchdog] every watched thread makes progress again");
      blog::INFO("[main][watchdog] every watched thread makes progress again");
      return;
    }
    std::string names;
    for (const auto& n : pass.stalled) names += (names.empty() ? "" : ",") + n;
    const std::string msg = "[main][watchdog] no progress from " + names +
                            ": the service manager is no longer told the agent is alive";
    STDERR_LOG("[WARN]" + msg);
    blog::WARN(msg);
  });
}

// The second at which the transfer service last took values: the success count is watched
// once a second, so the figure is good to a second without a hook in the send path.
std::atomic<int64_t> lastSuccessMono{0};  // ns on the steady clock; 0: none yet

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void startDeliveryFigures() {
  auto cfg = config::Config();
  const int64_t capacity = cache::QueueLen(cfg->package.queuelen);
  const int64_t started =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kProcessStart.time_since_epoch())
          .count();
  common::time::Seconds().Add([seen = int64_t{0}]() mutable {
    const int64_t sent = grpc::TransferStatistics().TransferSuccessNum.load();
    if (sent != seen) {
      seen = sent;
      lastSuccessMono.store(steadyNs());
    }
  });
  funcs::SetDeliverySource([capacity, started] {
    funcs::DeliveryFigures f;
    auto cfg = config::Config();
    const grpc::TransferSnapshot t = grpc::TransferStatistics().Snapshot();
    f.sent = t.TransferSuccessNum;
    f.retries = t.TransferRetryNum;
    if (!cfg->transfer.gray.empty()) f.retriesGray = t.TransferGrayRetryNum;
    if (auto* q = cache::ReceiveDataCache()) {
      f.failed = q->Statistics().GivenUp.load();
      f.droppedQueue = q->Statistics().Dropped.load();
      f.queueLength = static_cast<int64_t>(q->QueueLength());
    }
    cache::Spool& spool = cache::GlobalSpool();
    f.droppedSpool = spool.Statistics().DroppedNum.load();
    if (cfg->resend.enabled) {
      if (!cfg->resend.datadir.empty()) f.spoolDirs.push_back(cfg->resend.datadir);
      if (!cfg->transfer.gray.empty() && !cfg->resend.datadirgray.empty() &&
          !cache::SameDir(cfg->resend.datadir, cfg->resend.datadirgray)) {
        f.spoolDirs.push_back(cfg->resend.datadirgray);
      }
      int64_t spooled = 0;
      for (const auto& dir : f.spoolDirs) spooled += spool.Dir(dir).spooled;
      f.spooled = spooled;
    }
    f.queueCapacity = capacity;
    const int64_t last = lastSuccessMono.load();
    f.lastSuccessAge = static_cast<double>(steadyNs() - (last ? last : started)) / 1e9;
    if (!cfg->zk.empty()) {
      f.sessionUp = brantle::utils::zookeeper::SessionEstablished(cfg->zk);
      for (const auto& [name, path] : ns::NameTable()) {
        f.instances[name] =
            static_cast<int64_t>(brantle::utils::nameservice::Container().FullNames(name).size());
      }
    }
    return f;
  });
}

}  // namespace

void InstallSignalHandling() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  common::thread::GoOrExit("signals", signalLoop);
}

bool armStop() {
  StopChannel& c = channel();
  std::lock_guard<std::mutex> lock(c.mu);
  c.waiting = true;
  bool reload = c.reloadPending;
  c.reloadPending = false;
  return reload;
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
  notifyManager("STOPPING=1");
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
  // Before any thread starts: the environment is not safe to change once threads read it.
  const common::systemd::Environment& manager = common::systemd::TakeEnvironment();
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
    // The queue's pauses and calls count as bounded waits for the watchdog.
    cache::QueueDeps deps;
    deps.clock = new common::systemd::WatchedClock(common::time::SystemClock());
    deps.transfer = new WatchedTransfer();
    // Lives as long as the process.
    auto* queue = new cache::ReceiveData(cfg->package.queuelen, deps);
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
    // The sweeps only read the name service's cache: every half hour on the loop, the first
    // half an hour from now.
    seconds.Add([passes = int64_t{0}]() mutable {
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
  startDeliveryFigures();

  // From the success line on, a signal is held for stop() rather than ending the process at
  // once, so that whoever saw the line gets the orderly stop.
  const bool reloadPending = armStop();

  std::printf("[main] start agent success\n");
  std::fflush(stdout);
  blog::INFO("[main] start agent success");
  catchFatalInfo();
  notifyManager("READY=1");
  if (manager.watchdog) startWatchdog(*manager.watchdog);
  if (reloadPending) reloadOnSignal();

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
