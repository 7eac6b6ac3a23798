#include "agent/cache/journal.h"

namespace agent::cache {

void Journal::Append(const MetricValues& values) {
  if (!on() || values.empty()) return;
  // A failed append leaves the file short of what lines_ says: the next catch-up rewrites it.
  if (!spool_->AppendJournal(path_, values)) exact_ = false;
  lines_ += static_cast<size_t>(values.size());
}

void Journal::Rewrite(const MetricValues& values) {
  if (!on()) return;
  exact_ = spool_->RewriteJournal(path_, values);
  lines_ = static_cast<size_t>(values.size());
}

}  // namespace agent::cache
