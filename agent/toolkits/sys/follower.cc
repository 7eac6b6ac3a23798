/*
 * Follows a named file with one loop in Run: make sure the directory is watched, open the file if
 * needed, read what is new, check for truncation or replacement, then sleep in wait until
 * something relevant happens. Notifications serve as wake-ups and carry no data, so the file's
 * real state is examined on each turn. Descriptors, offset and partial line belong to the thread
 * in Run; Stop reaches it through an atomic flag and an eventfd.
 */
#include "agent/toolkits/sys/follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace agent::toolkits::sys {
namespace {

constexpr size_t kReadChunk = 32 << 10;
// IN_ATTRIB matters for deletion: while fd_ holds the file open, unlinking its name shows up as a
// link count change, and IN_DELETE_SELF would come after the last close.
constexpr uint32_t kFileMask = IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;
constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FileFollower::FileFollower(std::string path, common::time::Clock* clock)
    : path_(std::move(path)), clock_(clock ? clock : &common::time::SystemClock()) {
  size_t slash = path_.rfind('/');
  // "/var/log/messages" splits into "/var/log" and "messages", "/messages" into "/" and
  // "messages", and a bare "messages" is looked for in ".".
  dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FileFollower::~FileFollower() {
  closeFile();
  if (inotify_ >= 0) ::close(inotify_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

void FileFollower::Stop() {
  stopped_.store(true);
  uint64_t one = 1;
  // Nothing reads the eventfd back, so it stays readable: a Stop before Run still ends the first
  // wait.
  if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
}

bool FileFollower::addDirWatch() {
  dirWatch_ = inotify_add_watch(inotify_, dir_.c_str(), kDirMask);
  return dirWatch_ >= 0;
}

void FileFollower::openFile() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  ino_ = st.st_ino;
  dev_ = st.st_dev;
  offset_ = 0;
  partial_.clear();
  // The watch goes on the open file itself, not on whatever the name points to by now.
  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  fileWatch_ = inotify_add_watch(inotify_, self.c_str(), kFileMask);
  if (fileWatch_ < 0) fileWatch_ = inotify_add_watch(inotify_, path_.c_str(), kFileMask);
}

void FileFollower::closeFile() {
  if (fileWatch_ >= 0 && inotify_ >= 0) inotify_rm_watch(inotify_, fileWatch_);
  // Removing a watch queues an IN_IGNORED event for it; with the descriptor forgotten here, wait
  // does not take that event for one of the next file's.
  fileWatch_ = -1;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  partial_.clear();
}

void FileFollower::drain(const std::function<void(std::string_view)>& onLine) {
  std::vector<char> buf(kReadChunk);
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    offset_ += n;
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      // Reads of "ab\ncd" and then "ef\n" hand out "ab" at once, keep "cd" in partial_, and hand
      // out "cdef" after the second read.
      if (nl == nullptr) {
        partial_.append(p, end - p);
        break;
      }
      if (partial_.empty()) {
        onLine(std::string_view(p, nl - p));
      } else {
        partial_.append(p, nl - p);
        std::string line = std::move(partial_);
        partial_.clear();
        onLine(line);
      }
      p = nl + 1;
    }
  }
}

void FileFollower::check(const std::function<void(std::string_view)>& onLine) {
  struct stat st;
  // Having read 500 bytes and finding a size of 120 means the content was replaced.
  if (fstat(fd_, &st) == 0 && st.st_size < offset_) {
    // Truncated in place (copy-and-truncate rotation): what is there now is all new.
    ::lseek(fd_, 0, SEEK_SET);
    offset_ = 0;
    partial_.clear();
    drain(onLine);
  }
  struct stat named;
  if (::stat(path_.c_str(), &named) != 0) return;  // moved or deleted: keep reading the old one
  // The open descriptor keeps the old inode in use, so a new file on that device cannot have the
  // same number.
  if (static_cast<unsigned long>(named.st_ino) == ino_ &&
      static_cast<unsigned long>(named.st_dev) == dev_) {
    return;
  }
  // The name points to a new file: finish the old one first.
  drain(onLine);
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    onLine(last);
  }
  closeFile();
  openFile();
  // Lines written before the new watch was added raise no event, so they are read now.
  if (fd_ >= 0) drain(onLine);
}

bool FileFollower::wait() {
  for (;;) {
    if (dirWatch_ < 0) {
      // The directory itself is missing: nothing to watch yet.
      struct pollfd s = {stopFd_, POLLIN, 0};
      // The zero timeout merely tests for Stop, so a Stop during the sleep below is noticed on the
      // next turn.
      if (::poll(&s, 1, 0) > 0) return false;
      clock_->Sleep(std::chrono::seconds(1));
      return true;
    }
    struct pollfd fds[2] = {{inotify_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    bool relevant = false;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        // An overflow event carries the descriptor -1, which would also match an unset fileWatch_,
        // so it is tested first.
        if (ev->mask & IN_Q_OVERFLOW) {
          relevant = true;  // events were lost: look at everything again
        } else if (ev->wd == fileWatch_) {
          relevant = true;
          if (ev->mask & IN_IGNORED) fileWatch_ = -1;
        } else if (ev->wd == dirWatch_) {
          if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            // The directory went away or moved: watch the name again from the next turn.
            if (ev->mask & IN_MOVE_SELF) inotify_rm_watch(inotify_, dirWatch_);
            dirWatch_ = -1;
            relevant = true;
          } else if (ev->len > 0 && base_ == ev->name) {
            // Other files in the directory raise events too; those alone send the loop back to
            // poll.
            relevant = true;
          }
        }
      }
    }
    if (relevant) return true;
  }
}

absl::Status FileFollower::Run(const std::function<void(std::string_view)>& onLine) {
  if (inotify_ < 0 || stopFd_ < 0) {
    return absl::InternalError(std::string("inotify: ") + std::strerror(errno));
  }
  for (;;) {
    // The directory is watched before the file is opened, so a file created between the two steps
    // still raises an event.
    if (dirWatch_ < 0) addDirWatch();
    if (fd_ < 0) {
      openFile();
    }
    if (fd_ >= 0) {
      drain(onLine);
      check(onLine);
    }
    if (!wait()) return absl::OkStatus();
  }
}

}  // namespace agent::toolkits::sys
