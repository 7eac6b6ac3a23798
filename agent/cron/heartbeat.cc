/*
 * Sends a numbered heartbeat through opts.call after each period's sleep and logs the outcome, on
 * the calling thread.
 */
#include "agent/cron/heartbeat.h"

#include "agent/config/config.h"
#include "agent/grpc/heartbeat.h"
#include "brantle/log/log.h"
#include "common/time/saturate.h"

namespace agent::cron {

namespace blog = brantle::log;

void UpdateHeartbeatAlive(HeartbeatOptions opts) {
  common::time::Clock& clock = opts.clock ? *opts.clock : common::time::SystemClock();
  auto call = opts.call ? opts.call : [](int64_t c) { return grpc::MineHeartbeatAlive(c); };
  // Read once, so a later change of the setting does not reach a running loop. Below 1 it becomes
  // 60 s, as a sleep of zero would send heartbeats without pause.
  int64_t period = config::Config()->heartbeat.alive_interval;
  if (period < 1) period = 60;
  const auto periodDur = common::time::SaturatingSeconds(period);
  int64_t aliveCount = opts.startCount;
  for (int64_t n = 0; opts.beats < 0 || n < opts.beats; ++n) {
    // Tested before the increment: 518399 still goes on to send 518400, and the next round resets
    // to 0 and sends 1.
    if (aliveCount > kAliveCountWrap) {
      blog::INFO(
          "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      aliveCount = 0;
    }
    clock.Sleep(periodDur);
    aliveCount++;
    auto resp = call(aliveCount);
    if (!resp.ok()) {
      blog::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %lld: %s",
                   static_cast<long long>(aliveCount),
                   std::string(resp.status().message()).c_str());
      // A failed beat uses up its count; the next period sends the following number.
      continue;
    }
    blog::INFOF(
        "[cron][UpdateHeartbeatAlive] Count %lld alive signal got response, timestamp: %lld, "
        "duration:%lld\n",
        static_cast<long long>(resp->count()), static_cast<long long>(resp->timestamp()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(periodDur).count()));
  }
}

}  // namespace agent::cron
