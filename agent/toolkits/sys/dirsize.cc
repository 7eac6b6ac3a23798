/*
 * Adds up file sizes by a recursive walk that works on directory descriptors rather than on path
 * strings. One set of device and inode pairs is shared by the whole walk.
 */
#include "agent/toolkits/sys/dirsize.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <utility>

namespace agent::toolkits::sys {
namespace {

using Seen = std::set<std::pair<dev_t, ino_t>>;

// st counted for an entry; false when an inode with several links was counted before.
bool firstTime(const struct stat& st, Seen& seen) {
  // A directory's link count can grow with its subdirectories, so it says nothing about
  // duplicates. Single-link files skip the set, which keeps it small.
  if (st.st_nlink < 2 || S_ISDIR(st.st_mode)) return true;
  return seen.emplace(st.st_dev, st.st_ino).second;
}

// The sizes of the entries of the open directory dirFd (closed here).
uint64_t walk(int dirFd, int depth, Seen& seen) {
  // On success the stream owns dirFd and closedir releases it.
  DIR* d = ::fdopendir(dirFd);
  if (d == nullptr) {
    ::close(dirFd);
    return 0;
  }
  uint64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!firstTime(st, seen)) continue;
    total += static_cast<uint64_t>(st.st_size);
    // At the depth limit a directory still adds its own size, but not its contents.
    if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
      // O_NOFOLLOW covers an entry replaced by a link since fstatat.
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += walk(sub, depth + 1, seen);
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace

uint64_t ApparentSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  uint64_t total = static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return total;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return total;
  Seen seen;
  return total + walk(fd, 1, seen);
}

}  // namespace agent::toolkits::sys
