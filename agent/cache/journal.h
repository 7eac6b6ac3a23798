// The send queue's in-flight journal for one service: during an outage, a copy on disk of the
// values the queue holds in memory for that service (the batch being sent, the batch being
// built, the queue itself), so that a crash (kill -9) loses none of them. It is a file with a
// fixed name in the service's spool directory, in the spool's line format, written through the
// spool's writer lock. What it holds is turned into spool lines when the next start finds it;
// while the agent runs, the queue takes out what it delivers or spools.
//
// The file's lines are always the first lines() values the queue holds for the service, in the
// order taken, unless exact() is false (a value left the queue without being delivered or
// spooled: dropped on overload or as too large); the queue then rewrites the file whole.
//
// Threads: used only under the send queue's mutex.
#pragma once

#include <cstddef>
#include <string>

#include "agent/cache/spool.h"

namespace agent::cache {

class Journal {
 public:
  Journal() = default;
  // path "" turns the journal off.
  void Init(Spool* spool, std::string path) {
    spool_ = spool;
    path_ = std::move(path);
  }
  bool on() const { return spool_ != nullptr && !path_.empty(); }
  const std::string& path() const { return path_; }
  size_t lines() const { return lines_; }
  bool exact() const { return exact_; }
  // Nothing on disk that the queue would have to account for.
  bool empty() const { return lines_ == 0 && exact_; }

  // Adds values after the current lines.
  void Append(const MetricValues& values);
  // Replaces the content by values: the old content with lines taken out (order kept) and new
  // lines after (see Spool::RewriteJournal). No values removes the file.
  void Rewrite(const MetricValues& values);
  void MarkInexact() { exact_ = false; }

 private:
  Spool* spool_ = nullptr;
  std::string path_;
  size_t lines_ = 0;
  bool exact_ = true;
};

}  // namespace agent::cache
