// Helpers shared by the kernel-file readers of the disk collectors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace agent::toolkits::sys {

// The configured white/black list test. white: true when some pattern matches text (so an
// empty list gives false); black (white false): false when some pattern matches (an empty list
// gives true). Patterns are RE2 searches anywhere in text, tried in list order; the first
// match ends the test.
//
// A pattern that is not valid RE2 matches nothing; its text and the compiler's error are
// logged when it is compiled. Compiled patterns are kept, at most a few hundred (the set is what
// the configuration names, and reloads may bring new ones; past the bound the cache starts
// afresh, and an invalid pattern is logged again then); safe from any thread.
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white);
// How many compiled patterns the cache holds.
size_t CachedPatternCount();

}  // namespace agent::toolkits::sys
