#include "agent/ns/ns.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "brantle/log/log.h"
#include "brantle/log/stdlog.h"
#include "brantle/utils/nameservice/nameservice.h"
#include "common/thread/thread.h"

namespace agent::ns {
namespace {

namespace nsvc = brantle::utils::nameservice;
namespace blog = brantle::log;

std::mutex tableMu;
std::map<std::string, std::string> table;  // guarded by tableMu; built once at start-up

}  // namespace

std::map<std::string, std::string> BuildNameTable(const config::GlobalConfig& cfg) {
  std::map<std::string, std::string> t;
  t[kHeartbeatNs] = cfg.heartbeat.ns;
  t[kTransferNs] = cfg.transfer.ns;
  if (!cfg.transfer.gray.empty()) t[kTransferGray] = cfg.transfer.gray;
  return t;
}

bool InitNameService(common::time::Clock* clock, std::chrono::milliseconds firstWait) {
  auto cfg = config::Config();
  auto t = BuildNameTable(*cfg);
  {
    std::lock_guard<std::mutex> lock(tableMu);
    table = t;
  }
  // The first fetches run on a thread of their own: while ZooKeeper does not answer they go on
  // waiting there (and set their watches once it does), and start-up goes on after firstWait.
  struct First {
    std::mutex mu;
    std::condition_variable cv;
    bool fetched = false;  // guarded by mu
    bool wentOn = false;   // guarded by mu: start-up stopped waiting for it
  };
  auto first = std::make_shared<First>();
  const std::string zk = cfg->zk;
  const auto begin = std::chrono::steady_clock::now();
  absl::Status started = common::thread::Go("ns-first", [first, zk, t, begin] {
    nsvc::InitNameService(zk, t);
    bool late;
    {
      std::lock_guard<std::mutex> lock(first->mu);
      first->fetched = true;
      late = first->wentOn;
    }
    first->cv.notify_all();
    if (late) {
      const auto took = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - begin);
      blog::INFOF("[ns][InitNameService] first fetch from zk servers %s done after %lld s",
                  zk.c_str(), static_cast<long long>(took.count()));
    }
  });
  bool inTime = true;
  if (!started.ok()) {
    nsvc::InitNameService(zk, t);  // no thread to spare: wait here, as long as it takes
  } else {
    std::unique_lock<std::mutex> lock(first->mu);
    inTime = first->cv.wait_for(lock, firstWait, [&] { return first->fetched; });
    first->wentOn = !inTime;
  }
  if (!inTime) {
    const std::string msg =
        "[ns][InitNameService] no answer from zk servers " + zk + " within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(firstWait).count()) +
        " s: start-up goes on with an empty name container, filled in when ZooKeeper answers";
    STDERR_LOG("[WARN]" + msg);
    blog::WARN(msg);
  }
  common::time::Clock* c = clock ? clock : &common::time::SystemClock();
  common::thread::GoOrExit("ns-refresh", [c, t] {
    for (;;) {
      c->Sleep(std::chrono::seconds(300));
      nsvc::InitListNameService(config::Config()->zk, t);
    }
  });
  return inTime;
}

std::map<std::string, std::string> NameTable() {
  std::lock_guard<std::mutex> lock(tableMu);
  return table;
}

}  // namespace agent::ns
