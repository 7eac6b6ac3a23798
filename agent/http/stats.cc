/*
 * Builds one JSON text of the agent's own running figures, gathered from the transfer, collection,
 * plugin, spool, queue, HTTP and kernel log counters and from the process itself. setStatsuntime
 * holds a lock while it copies the counters and files them in named sections, with the small
 * helpers turning each value into JSON text on the way in. Keys stay bare until the last loop,
 * which adds the shared labels and nests the sections in one outer object. Because values are
 * stored already encoded, whatever goes into a Section must be valid JSON: a string has to pass
 * through JsonString first.
 */
#include "agent/http/stats.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cache/queue.h"
#include "agent/cache/spool.h"
#include "agent/cron/collect.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/transfer.h"
#include "agent/http/common.h"
#include "agent/http/jsonw.h"
#include "agent/http/update.h"
#include "agent/plugins/stats.h"
#include "agent/toolkits/sys/klog.h"

namespace agent::http {
namespace {

// Appended to every key inside a section when the result is put together, so the code above that
// loop must use keys without it; section names stay unlabelled.
constexpr const char* kLabels = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

std::mutex statsLocker;  // serialises the builders

using Section = std::map<std::string, std::string>;  // key (without labels) -> encoded value

std::string num(int64_t v) { return std::to_string(v); }

std::string figureMap(const std::map<std::string, int64_t>& m) {
  std::map<std::string, std::string> raw;
  for (const auto& [k, v] : m) raw[k] = num(v);
  return JsonObject(raw);
}

// Same result as figureMap for int counts; a std::map<std::string, int> does not convert to the
// int64_t map that one takes.
std::string connNums(const std::map<std::string, int>& m) {
  std::map<std::string, std::string> raw;
  for (const auto& [k, v] : m) raw[k] = num(v);
  return JsonObject(raw);
}

// Each list becomes a JSON array of strings: a list holding x and y gives ["x","y"], and an empty
// one gives [].
std::string connTimes(const std::map<std::string, std::vector<std::string>>& m) {
  std::map<std::string, std::string> raw;
  for (const auto& [k, list] : m) {
    std::string a = "[";
    for (size_t i = 0; i < list.size(); ++i) a += (i ? "," : "") + JsonString(list[i]);
    raw[k] = a + "]";
  }
  return JsonObject(raw);
}

// The word in which becomes part of each key: "hbs" gives orvex3.create.grpc.hbs.connections. The
// created count comes from the caller's snapshot while the other two are asked of the pool here,
// one after the other, so the three may describe slightly different moments.
void poolSection(Section& s, const char* which, int64_t created, grpc::GrpcCache& pool) {
  const std::string base = std::string("orvex3.") + "create.grpc." + which + ".connections";
  s[base] = num(created);
  s[std::string("orvex3.current.grpc.") + which + ".connections.num"] =
      connNums(pool.GetConnNums());
  s[std::string("orvex3.current.grpc.") + which + ".connections.time"] =
      connTimes(pool.GetConnInfo());
}

// Out of line: an HTTP worker's stack is small, and every statement's temporaries stay in the
// builder's frame in an instrumented build.
[[gnu::noinline]] void spoolCounters(Section& data, Section& plugin, int64_t pluginSpooled) {
  const cache::SpoolSnapshot spooled = cache::GlobalSpool().Statistics().Snapshot();
  data["orvex3.fill.point.unmarshall.failed.nums"] = num(spooled.UnmarshalFailedNum);
  data["orvex3.fill.point.unreadable.entries"] = num(spooled.UnreadableNum);
  // What delivery gave up, for an alert: values dropped on a full queue, values given up after
  // leaving it, the spool's drops (too large for any request, or nowhere to keep them) and its
  // spells without room. Named to sort after the keys the section had before.
  data["orvex3.spool.dropped.data"] = num(spooled.DroppedNum);
  data["orvex3.spool.noroom.nums"] = num(spooled.NoRoomNum);
  // Without a receive queue a default snapshot stands in, so the two sendqueue keys are present
  // either way.
  const cache::QueueSnapshot queued = cache::ReceiveDataCache()
                                          ? cache::ReceiveDataCache()->Statistics().Snapshot()
                                          : cache::QueueSnapshot{};
  data["orvex3.sendqueue.dropped.data"] = num(queued.Dropped);
  data["orvex3.sendqueue.givenup.data"] = num(queued.GivenUp);
  plugin["orvex3.collect.plugin.spooled.data"] = num(pluginSpooled);
}

}  // namespace

std::string setStatsuntime() {
  // Held until the return, so a slow step anywhere in the build delays the next caller.
  std::lock_guard<std::mutex> lock(statsLocker);
  std::map<std::string, Section> sections;

  const grpc::PoolSnapshot pools = grpc::PoolStatistics().Snapshot();
  const grpc::TransferSnapshot sent = grpc::TransferStatistics().Snapshot();
  poolSection(sections["transferconninfo"], "transfer", pools.TransferCreateGrpcConnections,
              grpc::GGrpcCache());
  poolSection(sections["hbsconninfo"], "hbs", pools.HbsCreateGrpcConnections, grpc::HbsGrpcCache());

  const cron::CollectSnapshot collected = cron::CollectStatistics().Snapshot();
  const int64_t builtIn = collected.BuiltInProcesNum;
  // References into sections stay valid while later sections are inserted, as std::map never moves
  // its elements; plugin below is still written to after data has been added.
  Section& buildin = sections["buildin"];
  buildin["orvex3.collect.build.in.data"] = num(builtIn);
  buildin["orvex3.collect.build.current.latency"] = num(collected.BuiltInCurrentLatency);
  buildin["orvex3.collect.build.max.latency"] = num(collected.BuiltInMaxLatency);

  const plugins::PluginStats& pluginStats = plugins::Stats();
  Section& plugin = sections["plugin"];
  plugin["orvex3.collect.plugin.current.latency"] = figureMap(pluginStats.PluginLatencyMap.Copy());
  plugin["orvex3.collect.plugin.max.latency"] = figureMap(pluginStats.PluginMaxLatencyMap.Copy());
  plugin["orvex3.collect.plugin.failed.num"] = figureMap(pluginStats.PluginFailedLatencyMap.Copy());
  const plugins::PluginSnapshot plug = pluginStats.Snapshot();

  const int64_t success = sent.TransferSuccessNum;
  // With 100 built-in and 40 plugin values the total is 140; a success count of 130 or of 150 then
  // publishes 10 as failed, so only comparing the total and success keys tells which side is
  // ahead.
  const int64_t total = builtIn + plug.PluginProcesNum;
  Section& data = sections["data"];
  data["orvex3.collect.total.data"] = num(total);
  data["orvex3.collect.success.data"] = num(success);
  // A difference of running totals: values still queued or spooled count until delivered, and
  // pushed values raise the success count, so it can go either way.
  data["orvex3.collect.failed.data"] =
      JsonNumber(static_cast<double>(total > success ? total - success : success - total));
  data["orvex3.collect.plugin.data"] = num(plug.PluginProcesNum);
  data["orvex3.retry.request"] = num(sent.TransferRetryNum);
  data["orvex3.gray.retry.request"] = num(sent.TransferGrayRetryNum);
  spoolCounters(data, plugin, plug.PluginSpooledNum);

  const HttpSnapshot api = Stats().Snapshot();
  // Mixes two sources: the failed request counts come from the HTTP layer's own counters, the rest
  // from the transfer snapshot taken above.
  Section& third = sections["thirdpart"];
  third["orvex3.thirdpart.success.data"] = num(sent.ThirdPartSuccessNum);
  third["orvex3.thirdpart.failed.req"] = num(api.ThirdPartFailedNum);
  third["orvex3.thirdpart.invalid.points"] = num(sent.ThirdPartInvalidPoints);
  third["orvex3.thirdpart.transfer.current.latency"] = num(sent.ThirdPartCurrentLatency);
  third["orvex3.thirdpart.transfer.max.latency"] = num(sent.ThirdPartMaxLatency);
  third["orvex3.thirdpart.gray.success.data"] = num(sent.ThirdPartGraySuccessNum);
  third["orvex3.thirdpart.gray.transfer.current.latency"] = num(sent.ThirdPartGrayCurrentLatency);
  third["orvex3.thirdpart.gray.transfer.max.latency"] = num(sent.ThirdPartGrayMaxLatency);
  third["orvex3.thirdpart.gray.failed.req"] = num(api.ThirdPartGrayFailedNum);
  third["orvex3.thirdpart.gray.invalid.points"] = num(sent.ThirdPartGrayInvalidPoints);

  Section& transfer = sections["transfer"];
  transfer["orvex3.collect.transfer.current.latency"] = num(sent.TransferCurrentLatency);
  transfer["orvex3.collect.transfer.max.latency"] = num(sent.TransferMaxLatency);

  Section& proc = sections["proc"];
  proc["orvex3.collect.LastUploadTime"] = num(collected.LastUploadTime);
  // A figure that can't be read leaves its key out instead of showing a zero, so a consumer has to
  // accept that any of these four is absent.
  if (auto m = GetMemUsage(); m.ok()) proc["orvex3.collect.memUsage(m)"] = num(*m);
  if (auto c = GetCPUPercent(); c.ok()) proc["orvex3.collect.cpuPercent"] = JsonNumber(*c);
  if (auto t = GetThreadCount(); t.ok()) proc["orvex3.collect.goroutines"] = num(*t);
  if (auto s = GetCreateTime(); s.ok()) {
    proc["orvex3.collect.startTime"] = JsonString(Rfc3339Local(static_cast<std::time_t>(*s)));
  }

  // Relaxed is enough: one counter is read for its own value, and no other data depends on the
  // order.
  sections["kernellog"]["orvex3.kernel.log.match.limit.num"] =
      num(toolkits::sys::KlogStatistics().MatchLimitNum.load(std::memory_order_relaxed));

  std::map<std::string, std::string> out;
  for (const auto& [name, section] : sections) {
    std::map<std::string, std::string> keyed;
    // The map is rebuilt because the label changes the key: orvex3.retry.request goes out as
    // orvex3.retry.request{module=agent,type=gauge,interface=Update,protocol=grpc}. The suffix is
    // the same for all, so distinct keys stay distinct.
    for (const auto& [k, v] : section) keyed[k + kLabels] = v;
    out[name] = JsonObject(keyed);
  }
  return JsonObject(out);
}

}  // namespace agent::http
