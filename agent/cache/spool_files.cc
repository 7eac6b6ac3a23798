/*
 * Small POSIX helpers that keep no state between calls: they name and list spool files, write
 * lines to them and track how much was delivered. A value becomes one JSON line through
 * encodeLine, and the buffer goes to a descriptor from openForWrite. On reading back,
 * skipDelivered finds the first undelivered byte, and markDelivered blanks each delivered range
 * without moving the lines behind it. Errors come back as an errno, a bool or a text.
 */
#include "agent/cache/spool_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brantle/log/log.h"
#include "common/file/file.h"
#include "message/proto3/orvex3/json.h"

namespace agent::cache {

namespace blog = brantle::log;
namespace pj = message::proto3::orvex3;

// On failure *out is left untouched. Leading zeros pass, so "0012" gives 12 and the number alone
// does not lead back to the file's name.
bool parseSpoolName(const std::string& name, int64_t* out, std::string* err) {
  // Unsigned decimal only: "-5" or "+5" would read as a time and expire unseen.
  if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
    *err = "invalid syntax";
    return false;
  }
  // strtoll sets errno only on failure, and its clamped result is also a valid number, so a stale
  // ERANGE has to be cleared first.
  errno = 0;
  long long v = std::strtoll(name.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    *err = "value out of range";
    return false;
  }
  *out = v;
  return true;
}

std::vector<std::string> listSpoolDir(const std::string& dir, int* err) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *err = errno;
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  // Byte order, not numeric order: "10" sorts before "9".
  std::sort(names.begin(), names.end());
  *err = 0;
  return names;
}

std::string pathError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a link to a regular file gives false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// At most this much of a damaged line goes into the log.
constexpr size_t kLogExcerpt = 256;

}  // namespace

std::string logExcerpt(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size() && i < kLogExcerpt; ++i) {
    // Unsigned, because a UTF-8 byte above 0x7f could otherwise be negative and be escaped as a
    // control byte. The backslash is escaped too, so that a literal "\x0a" in the line differs
    // from an escaped newline.
    auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (line.size() > kLogExcerpt) out += "... (" + std::to_string(line.size()) + " bytes)";
  return out;
}

bool isNullLine(std::string_view line) {
  auto first = line.find_first_not_of(" \t\r");
  auto last = line.find_last_not_of(" \t\r");
  // A blank line stops at the npos test, before substr could throw. For " null\r", first is 1 and
  // last is 4, which leaves "null".
  return first != std::string_view::npos && line.substr(first, last - first + 1) == "null";
}

std::string notAValue(std::string_view line, const MetricValues::value_type& v) {
  if (!v.metric().empty()) return "";
  return isNullLine(line) ? "null is not a metric value" : "a value with no metric name";
}

bool skipDelivered(int fd, uint64_t* offset) {
  // Jumps over the leading hole without reading it. ENXIO means no data at all, which includes an
  // empty file.
  off_t at = ::lseek(fd, 0, SEEK_DATA);
  if (at < 0) {
    if (errno != ENXIO) {
      at = 0;  // no hole support: the zeros are read below
    } else {
      // Nothing but a hole: all of it delivered.
      at = ::lseek(fd, 0, SEEK_END);
      *offset = at < 0 ? 0 : static_cast<uint64_t>(at);
      return at >= 0;
    }
  }
  char buf[64 << 10];
  for (;;) {
    ssize_t r = ::pread(fd, buf, sizeof buf, at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    ssize_t i = 0;
    while (i < r && buf[i] == '\0') ++i;
    // Holes cover whole blocks only, so zeros can remain in front of the data. With 4096-byte
    // blocks and 5000 bytes delivered, SEEK_DATA gives 4096 and this scan moves on to 5000.
    at += i;
    if (i < r || r == 0) break;
  }
  *offset = static_cast<uint64_t>(at);
  // pread leaves the descriptor's position alone, so it is moved here for the reader that follows.
  return ::lseek(fd, at, SEEK_SET) == at;
}

bool markDelivered(int fd, uint64_t from, uint64_t end) {
  if (end <= from) return true;
  // KEEP_SIZE is mandatory with PUNCH_HOLE; the file keeps its length and later lines keep their
  // offsets.
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(end - from)) == 0) {
    return true;
  }
  if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  static const std::string zeros(64 << 10, '\0');
  for (uint64_t at = from; at < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), end - at));
    ssize_t w = ::pwrite(fd, zeros.data(), n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    at += static_cast<uint64_t>(w);
  }
  return true;
}

int openForWrite(const std::string& path, int flags) {
  // O_RDWR because endTornLine also reads through this descriptor.
  flags |= O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0 && errno == ENOENT) {
    // The directory went missing (removed by hand, or never made for this name): make it
    // rather than lose the values.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && common::file::EnsureDir(path.substr(0, slash)).ok()) {
      fd = ::open(path.c_str(), flags, 0666);
    }
  }
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
    // Set after the close, which may change errno itself.
    errno = EINVAL;
  }
  return fd;
}

int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t w = ::write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    data += w;
    // A short write is continued from where it stopped; on an error the bytes already written stay
    // in the file.
    size -= static_cast<size_t>(w);
  }
  return 0;
}

int pwriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // The offset counts from the file's start, so fd must not have O_APPEND: Linux would then
    // append whatever the offset. A longer old file keeps its tail until the caller truncates it.
    ssize_t w = ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    off += static_cast<size_t>(w);
  }
  return 0;
}

void endTornLine(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return;
  char last = '\n';
  // Needs a descriptor opened with O_APPEND, or the newline would land at the current position.
  // The fragment becomes a line of its own.
  if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') (void)writeAll(fd, "\n", 1);
}

bool encodeLine(const MetricValues::value_type& v, std::string& buf) {
  const size_t before = buf.size();
  if (!pj::AppendJson(v, buf)) {
    // Cuts off anything a failed encoding left, so buf holds whole lines only.
    buf.resize(before);
    blog::ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n", pj::LogText(v).c_str(),
                 "json: unsupported value: NaN or infinity");
    return false;
  }
  buf.push_back('\n');
  return true;
}

void encodeLines(const MetricValues& values, std::string& buf) {
  // Values that fail are skipped, so buf may gain fewer lines than there are values, or none.
  for (const auto& v : values) encodeLine(v, buf);
}

}  // namespace agent::cache
