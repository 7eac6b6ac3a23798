#include "agent/toolkits/sys/util.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "brantle/log/log.h"
#include "re2/re2.h"

namespace agent::toolkits::sys {
namespace {

// The disk-space and disk-I/O loops share the cache. Entries are never removed, so a pointer
// taken under the lock stays valid; RE2 objects are safe to match from several threads.
struct PatternCache {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<const RE2>> compiled;  // guarded by mu
};

PatternCache& cache() {
  static auto* c = new PatternCache();  // used by loops that outlive main
  return *c;
}

// nullptr for a pattern that does not compile.
const RE2* compiled(const std::string& pattern) {
  PatternCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.compiled.find(pattern);
  if (it != c.compiled.end()) return it->second.get();
  RE2::Options opts;
  opts.set_log_errors(false);  // RE2 would print to standard error on every compile
  auto re = std::make_unique<const RE2>(pattern, opts);
  if (!re->ok()) {
    brantle::log::ERRORF("[sys][CheckRegexpList] invalid pattern %s: %s, it matches nothing\n",
                         pattern.c_str(), re->error().c_str());
    re.reset();
  }
  const RE2* out = re.get();
  c.compiled.emplace(pattern, std::move(re));
  return out;
}

}  // namespace

bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white) {
  for (const auto& p : patterns) {
    const RE2* re = compiled(p);
    if (re != nullptr && RE2::PartialMatch(text, *re)) return white;
  }
  return !white;
}

}  // namespace agent::toolkits::sys
