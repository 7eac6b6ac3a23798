// Helpers shared by the kernel-file readers of the disk collectors.
#pragma once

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
// logged once per process. Compiled patterns are kept for the life of the process (the set is
// what the configuration names); safe from any thread.
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white);

}  // namespace agent::toolkits::sys
