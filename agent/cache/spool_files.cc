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

bool parseSpoolName(const std::string& name, int64_t* out, std::string* err) {
  if (name.empty()) {
    *err = "invalid syntax";
    return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(name.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || name[0] == ' ' || name[0] == '+' || name[0] == '\t') {
    *err = errno == ERANGE ? "value out of range" : "invalid syntax";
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
  std::sort(names.begin(), names.end());
  *err = 0;
  return names;
}

std::string pathError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// At most this much of a damaged line goes into the log.
constexpr size_t kLogExcerpt = 256;

}  // namespace

std::string logExcerpt(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size() && i < kLogExcerpt; ++i) {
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
  return first != std::string_view::npos && line.substr(first, last - first + 1) == "null";
}

int openForWrite(const std::string& path, int flags) {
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
    size -= static_cast<size_t>(w);
  }
  return 0;
}

int pwriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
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
  if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') (void)writeAll(fd, "\n", 1);
}

bool encodeLine(const MetricValues::value_type& v, std::string& buf) {
  const size_t before = buf.size();
  if (!pj::AppendJson(v, buf)) {
    buf.resize(before);
    blog::ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n", pj::LogText(v).c_str(),
                 "json: unsupported value: NaN or infinity");
    return false;
  }
  buf.push_back('\n');
  return true;
}

void encodeLines(const MetricValues& values, std::string& buf) {
  for (const auto& v : values) encodeLine(v, buf);
}

}  // namespace agent::cache
