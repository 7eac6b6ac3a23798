// The start of an outside text (a request body, a plugin's output) for a log line: a peer
// decides how large such a text is, so a line carries only its first few KiB and says how many
// bytes were left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::text {

inline constexpr size_t kLogExcerptBytes = 4096;

// text itself when it holds at most keep bytes; otherwise its first keep bytes (fewer when that
// would split a UTF-8 sequence) followed by "... (N bytes more)".
std::string LogExcerpt(std::string_view text, size_t keep = kLogExcerptBytes);

// The same excerpt of a text made piece by piece (a log form of a large request), holding no
// more than keep bytes of it at any time.
class ExcerptBuilder {
 public:
  explicit ExcerptBuilder(size_t keep = kLogExcerptBytes) : keep_(keep) {}
  void Append(std::string_view piece);
  // n more bytes of the text, not seen: only once Full().
  void Count(size_t n) { total_ += n; }
  // True once more is counted than kept: further pieces only add to the count.
  bool Full() const { return total_ > keep_; }
  std::string Finish() &&;

 private:
  size_t keep_;
  size_t total_ = 0;
  std::string kept_;  // the first keep_ + 1 bytes: one more tells where a sequence starts
};

}  // namespace common::text
