// The apparent size of a directory tree: what `du -b <dir>` prints on its last line.
#pragma once

#include <cstdint>
#include <string>

namespace agent::toolkits::sys {

// The sum of st_size over path and everything below it, directories included, each inode once
// (a file with several hard links counts once), symbolic links as links (never followed, path
// itself included). What cannot be read is left out, as du leaves it out of its total; a path
// that cannot be examined at all gives 0. At most kMaxDepth levels are walked.
inline constexpr int kMaxDepth = 64;
uint64_t ApparentSize(const std::string& path);

}  // namespace agent::toolkits::sys
