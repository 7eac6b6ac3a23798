// The heartbeat service's answers as the plugin-list feed takes them: the plugin list (with the
// watched process names and ports) and the kernel-log keyword list, decoded from the wire form
// and applied round after round, as the feed does once a heartbeat period.
//
// Input: answers separated by "\n==\n", alternately a plugin list and a keyword list, each in
// the wire form of the service's reply; an answer that is exactly "!" stands for a failed call.
//
// After every round: the plugins with a running scheduler are exactly the answer's items with a
// period of at least one second (the first of each Id), each with its task started once and
// never stopped; every task of an item that left or changed was stopped once. An item whose
// ModifyTime is negative gets a task that cannot start (as when no thread is left), and must not
// count as running. The watch lists are the configuration's followed by the answer's, without
// duplicates; the keyword list is the last non-empty answer's, and a keyword match names one of
// its keywords. Every answer writes as JSON (as the debug log does), and that text reads back to
// the same text. FUZZ_SHOW set in the environment prints each round's outcome.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/config/klog.h"
#include "agent/cron/plugin_feed.h"
#include "agent/funcs/watchlist.h"
#include "agent/toolkits/sys/klog.h"
#include "fuzz/fuzz_support.h"
#include "message/proto3/orvex3/json.h"

namespace {

namespace config = agent::config;
namespace plugins = agent::plugins;
using PluginsAnswer = ::orvex3::AgentPluginsResponse;
using KeywordsAnswer = ::orvex3::KernelLogConfResponse;

// A scheduler that only records how the feed drives it.
class Task final : public plugins::PluginTask {
 public:
  explicit Task(plugins::Item item) : item(std::move(item)) {}
  absl::Status Schedule() override {
    if (++scheduled > 1) fuzz::Fail("a task started twice");
    if (stopped > 0) fuzz::Fail("a task started after its stop");
    if (item.modifytime() < 0) {
      startFailed = true;
      return absl::ResourceExhaustedError("no thread for the plugin");
    }
    return absl::OkStatus();
  }
  void Stop() override {
    if (++stopped > 1) fuzz::Fail("a task stopped twice");
    if (scheduled == 0 || startFailed) fuzz::Fail("a task stopped that never ran");
  }
  bool Running() const { return scheduled == 1 && !startFailed && stopped == 0; }

  const plugins::Item item;
  int scheduled = 0;
  int stopped = 0;
  bool startFailed = false;
};

template <class M>
std::optional<M> decode(std::string_view part, bool& failedCall) {
  failedCall = part == "!";
  M m;
  if (failedCall || !m.ParseFromArray(part.data(), static_cast<int>(part.size()))) {
    failedCall = true;
    return std::nullopt;
  }
  return m;
}

// The debug log's JSON form of an answer must read back to itself.
template <class M>
void jsonRoundTrip(const M& answer) {
  auto text = common::json::Encode(answer, /*omitEmpty=*/false);
  if (!text.ok())
    fuzz::Fail("an answer does not write as JSON: " + std::string(text.status().message()));
  M back;
  auto r = common::json::DecodeValue(*text, back);
  if (!r.ok()) fuzz::Fail("the JSON of an answer does not read back: " + *text);
  auto again = common::json::Encode(back, /*omitEmpty=*/false);
  if (!again.ok() || *again != *text) {
    fuzz::Fail("the JSON of an answer changed on the way back:\n" + *text + "\n" +
               (again.ok() ? *again : ""));
  }
}

template <class T>
std::vector<T> merged(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  for (const auto* list : {&a, &b}) {
    for (const T& v : *list) {
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
  }
  return out;
}

void checkPlugins(const PluginsAnswer& answer, const agent::cron::PluginFeed& feed,
                  const std::vector<std::shared_ptr<Task>>& tasks) {
  // The first item of each Id counts; a later one with that Id is ignored.
  std::map<int64_t, const plugins::Item*> want;
  for (const auto& item : answer.items()) want.emplace(item.id(), &item);
  for (auto it = want.begin(); it != want.end();) {
    const plugins::Item& item = *it->second;
    it = item.frequency() >= 1 && item.modifytime() >= 0 ? std::next(it) : want.erase(it);
  }

  auto running = feed.Scheduled();
  if (running.size() != want.size()) {
    fuzz::Fail("running " + std::to_string(running.size()) + " plugins, the answer lists " +
               std::to_string(want.size()));
  }
  std::map<int64_t, int> live;
  for (const auto& t : tasks) {
    if (t->Running()) ++live[t->item.id()];
  }
  for (const auto& [id, item] : want) {
    auto r = running.find(id);
    if (r == running.end() || r->second.SerializeAsString() != item->SerializeAsString()) {
      fuzz::Fail("plugin id " + std::to_string(id) + " is not running as listed");
    }
    if (live[id] != 1) {
      fuzz::Fail("plugin id " + std::to_string(id) + " has " + std::to_string(live[id]) + " tasks");
    }
  }
  int liveTotal = 0;
  for (const auto& [id, n] : live) liveTotal += n;
  if (liveTotal != static_cast<int>(want.size()))
    fuzz::Fail("a task left running for a dropped plugin");

  const auto cfg = config::Config();
  const auto lists = agent::funcs::Watched();
  std::vector<std::string> procs(answer.processes().begin(), answer.processes().end());
  std::vector<uint32_t> ports(answer.ports().begin(), answer.ports().end());
  if (lists->Processes != merged(cfg->collector.processes, procs) ||
      lists->Ports != merged(cfg->collector.ports, ports)) {
    fuzz::Fail("the watch lists are not the configuration's and the answer's");
  }
}

void checkKeywords(const config::KlogConfCache& cache, const std::vector<config::KlogConf>& want) {
  const auto got = cache.GetItems();
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) {
    same = got[i].Id == want[i].Id && got[i].Name == want[i].Name &&
           got[i].Content == want[i].Content && got[i].ShortName == want[i].ShortName;
  }
  if (!same) fuzz::Fail("the keyword list is not the last one answered");
  // A line holding a keyword's own text, matched through the compiled list kept between lines.
  for (size_t i = 0; i < want.size() && i < 4; ++i) {
    auto [name, matched] = agent::toolkits::sys::errorKeywordMatch(want[i].Name, cache);
    if (!matched) continue;
    bool known = false;
    for (const auto& k : want) known |= k.Name == name;
    if (!known) fuzz::Fail("a line matched a keyword of an earlier list: " + name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog("heartbeat_lists_fuzz");
  config::GlobalConfig cfg;
  cfg.collector.processes = {"sshd", "agent"};
  cfg.collector.ports = {22, 10050};
  config::SetConfig(cfg);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* clock = new fuzz::InstantClock();
  std::string_view rest = fuzz::Text(data, size);
  std::vector<std::string_view> parts;
  for (;;) {
    size_t sep = rest.find("\n==\n");
    parts.push_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest = rest.substr(sep + 4);
  }

  config::KlogConfCache cache;
  std::atomic<bool> inited{false};
  std::vector<std::shared_ptr<Task>> tasks;
  std::optional<PluginsAnswer> pluginsAnswer;
  std::optional<KeywordsAnswer> keywordsAnswer;
  bool pluginsFailed = false, keywordsFailed = false;
  agent::cron::PluginFeedDeps deps;
  deps.clock = clock;
  deps.minePlugins = [&]() -> absl::StatusOr<PluginsAnswer> {
    if (pluginsFailed) return absl::UnavailableError("no answer");
    return *pluginsAnswer;
  };
  deps.kernelLogConf = [&]() -> absl::StatusOr<KeywordsAnswer> {
    if (keywordsFailed) return absl::UnavailableError("no answer");
    return *keywordsAnswer;
  };
  deps.newScheduler = [&](const plugins::Item& item) {
    auto t = std::make_shared<Task>(item);
    tasks.push_back(t);
    return t;
  };
  deps.setWatchLists = agent::funcs::SetServiceWatchLists;
  deps.klog = &cache;
  deps.klogInited = &inited;
  agent::cron::PluginFeed feed(std::move(deps));
  agent::funcs::SetServiceWatchLists({}, {});

  std::optional<PluginsAnswer> lastPlugins;
  std::vector<config::KlogConf> lastKeywords;
  for (size_t i = 0; i < parts.size(); i += 2) {
    pluginsAnswer = decode<PluginsAnswer>(parts[i], pluginsFailed);
    keywordsAnswer =
        decode<KeywordsAnswer>(i + 1 < parts.size() ? parts[i + 1] : "!", keywordsFailed);
    if (pluginsAnswer) jsonRoundTrip(*pluginsAnswer);
    if (keywordsAnswer) jsonRoundTrip(*keywordsAnswer);
    feed.Once();

    if (pluginsAnswer) lastPlugins = pluginsAnswer;
    if (keywordsAnswer && keywordsAnswer->klogconfs_size() > 0) {
      lastKeywords.clear();
      for (const auto& k : keywordsAnswer->klogconfs()) {
        lastKeywords.push_back({k.id(), k.name(), k.content(), k.shortname()});
      }
    }
    // A failed call changes nothing: the last answer that came still stands.
    checkPlugins(lastPlugins.value_or(PluginsAnswer{}), feed, tasks);
    checkKeywords(cache, lastKeywords);
    if (inited.load() != !lastKeywords.empty()) fuzz::Fail("keywords loaded, and not told so");
    static const bool show = std::getenv("FUZZ_SHOW") != nullptr;
    if (show) {
      std::fprintf(stderr, "round %zu: plugins %s, keywords %s; %zu running, %zu keywords\n", i / 2,
                   pluginsAnswer ? "answered" : "failed", keywordsAnswer ? "answered" : "failed",
                   feed.Scheduled().size(), lastKeywords.size());
    }
  }
  fuzz::TrimLog();
  return 0;
}
