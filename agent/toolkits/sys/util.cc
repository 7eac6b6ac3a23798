#include "agent/toolkits/sys/util.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "brantle/log/log.h"
#include "re2/re2.h"

namespace agent::toolkits::sys {
namespace {

// The disk-space and disk-I/O loops share the cache. The patterns come from the configuration,
// and every reload may bring new ones: past kMaxPatterns the cache starts afresh rather than
// keep every pattern it ever saw. Callers hold what they match with, so a pattern dropped
// meanwhile stays valid for them; RE2 objects are safe to match from several threads.
constexpr size_t kMaxPatterns = 512;

struct PatternCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const RE2>> compiled;  // guarded by mu
};

PatternCache& cache() {
  static auto* c = new PatternCache();  // used by loops that outlive main
  return *c;
}

// nullptr for a pattern that does not compile.
std::shared_ptr<const RE2> compiled(const std::string& pattern) {
  PatternCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.compiled.find(pattern);
  if (it != c.compiled.end()) return it->second;
  RE2::Options opts;
  opts.set_log_errors(false);  // RE2 would print to standard error on every compile
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) {
    brantle::log::ERRORF("[sys][CheckRegexpList] invalid pattern %s: %s, it matches nothing\n",
                         pattern.c_str(), re->error().c_str());
    re.reset();
  }
  if (c.compiled.size() >= kMaxPatterns) c.compiled.clear();
  c.compiled.emplace(pattern, re);
  return re;
}

size_t cachedPatterns() {
  PatternCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.compiled.size();
}

}  // namespace

size_t CachedPatternCount() { return cachedPatterns(); }

bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white) {
  for (const auto& p : patterns) {
    auto re = compiled(p);
    if (re != nullptr && RE2::PartialMatch(text, *re)) return white;
  }
  return !white;
}

}  // namespace agent::toolkits::sys
