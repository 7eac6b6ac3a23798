/*
 * Reads files and lines through POSIX descriptors and turns errno values into absl statuses.
 * ToString and KernelFile::Read share the loop in readAll; KernelFile can go back to offset 0 of a
 * procfs descriptor it keeps. ReadLine joins the pieces that BufReader::ReadPiece hands out, and
 * ReadPiece calls fill when its view of unread bytes is empty. End of input travels up as
 * EofError, which ReadLine tells apart from a failed read with IsEof.
 */
#include "common/file/file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text/utf8.h"

namespace common::file {
namespace {

absl::Status errnoStatus(std::string_view op, const std::string& path, int err) {
  std::string msg = std::string(op) + " " + path + ": " + std::strerror(err);
  switch (err) {
    case ENOENT:
      return absl::NotFoundError(msg);
    case EACCES:
    case EPERM:
      return absl::PermissionDeniedError(msg);
    case EEXIST:
      return absl::AlreadyExistsError(msg);
    default:
      return absl::InternalError(msg);
  }
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point of the well-formed UTF-8 sequence that makes up all of s, or U+FFFD.
char32_t decodeWhole(std::string_view s) {
  size_t n = 0;
  const char32_t c = common::text::DecodeUtf8(s, &n);
  // A sequence shorter than s means stray bytes follow it; U+FFFD is not white space, so TrimSpace
  // stops there.
  return n == s.size() ? c : 0xFFFD;
}

}  // namespace

namespace {

// Everything from the descriptor's offset on, or from offset 0 with pread when fromStart.
absl::StatusOr<std::string> readAll(int fd, const std::string& path, bool fromStart) {
  std::string out;
  char chunk[65536];
  for (;;) {
    // The bytes gathered so far are the pread offset, so the descriptor's own offset is neither
    // used nor moved and a kept descriptor can be read from the start again.
    ssize_t n = fromStart ? ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(out.size()))
                          : ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoStatus("read", path, errno);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

absl::StatusOr<std::string> ToString(const std::string& filePath) {
  int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoStatus("open", filePath, errno);
  auto out = readAll(fd, filePath, false);
  ::close(fd);
  return out;
}

KernelFile::~KernelFile() {
  if (fd_ >= 0) ::close(fd_);
}

absl::StatusOr<std::string> KernelFile::Read(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0 && path != path_) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoStatus("open", path, errno);
    struct statfs fs {};
    // A failed fstatfs counts as not procfs: the file is read once and closed, and fd_ stays -1 so
    // the next call opens it again.
    if (::fstatfs(fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) {
      auto out = readAll(fd, path, false);
      ::close(fd);
      return out;
    }
    fd_ = fd;
    path_ = path;
  }
  auto out = readAll(fd_, path, true);
  if (!out.ok()) {  // the next reading opens the file anew
    ::close(fd_);
    fd_ = -1;
  }
  return out;
}

absl::StatusOr<std::string> ToTrimString(const std::string& filePath) {
  auto s = ToString(filePath);
  if (!s.ok()) return s.status();
  return std::string(TrimSpace(*s));
}

std::string_view TrimSpace(std::string_view v) {
  while (!v.empty()) {
    size_t n = 0;
    if (!isUnicodeSpace(common::text::DecodeUtf8(v, &n))) break;
    v.remove_prefix(n);
  }
  while (!v.empty()) {
    // The last character starts at the last byte that is not a continuation byte.
    size_t start = v.size() - 1;
    // Steps back over at most three continuation bytes, the most a UTF-8 character has. For a
    // trailing U+3000 (E3 80 80) start moves two bytes back to E3, and all three bytes are removed
    // together.
    while (start > 0 && v.size() - start < 4 &&
           (static_cast<unsigned char>(v[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!isUnicodeSpace(decodeWhole(v.substr(start)))) break;
    v.remove_suffix(v.size() - start);
  }
  return v;
}

bool IsExist(const std::string& fp) {
  struct stat st;
  return ::stat(fp.c_str(), &st) == 0;
}

absl::Status EnsureDir(const std::string& fp, unsigned mode) {
  if (fp.empty()) return absl::InvalidArgumentError("mkdir: empty path");
  std::string path;
  path.reserve(fp.size());
  size_t i = 0;
  while (i <= fp.size()) {
    size_t next = fp.find('/', i);
    if (next == std::string::npos) next = fp.size();
    path.assign(fp, 0, next);
    i = next + 1;
    // Skips the empty prefix before a leading slash and prefixes ending in a doubled one. "/a//b"
    // yields "", "/a", "/a/" and "/a//b", of which the second and the last reach mkdir.
    if (path.empty() || path.back() == '/') continue;
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return errnoStatus("mkdir", path, errno);
    }
  }
  // mkdir also gives EEXIST for a plain file, so this check settles whether fp is a directory.
  // stat follows links, so a link to a directory passes.
  struct stat st;
  if (::stat(fp.c_str(), &st) != 0) return errnoStatus("mkdir", fp, errno);
  if (!S_ISDIR(st.st_mode)) return errnoStatus("mkdir", fp, ENOTDIR);
  return absl::OkStatus();
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !space(s[i])) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

absl::Status EofError() { return absl::OutOfRangeError("EOF"); }

// Both code and text must match; errnoStatus never yields kOutOfRange, so a failed read is not
// taken for the end.
bool IsEof(const absl::Status& s) {
  return s.code() == absl::StatusCode::kOutOfRange && s.message() == "EOF";
}

BufReader::BufReader(std::string_view data, size_t bufSize)
    : data_(data), bufSize_(bufSize == 0 ? kDefaultSize : bufSize), sourceDone_(true) {}

BufReader::BufReader(int fd, size_t bufSize)
    : fd_(fd), bufSize_(bufSize == 0 ? kDefaultSize : bufSize) {}

// Overwrites buf_, which data_ points into, so call it once data_ is empty. A read of 0 bytes sets
// sourceDone_, after which ReadPiece answers EofError without touching fd_ again.
absl::Status BufReader::fill() {
  buf_.resize(bufSize_);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), bufSize_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoStatus("read", "fd " + std::to_string(fd_), errno);
    }
    if (n == 0) {
      sourceDone_ = true;
      data_ = {};
    } else {
      data_ = std::string_view(buf_.data(), static_cast<size_t>(n));
    }
    return absl::OkStatus();
  }
}

absl::Status BufReader::ReadPiece(std::string* out, bool* complete) {
  *complete = false;
  if (data_.empty()) {
    if (sourceDone_) return EofError();
    if (auto s = fill(); !s.ok()) return s;
    if (data_.empty()) return EofError();
  }
  // In memory the whole input is one buffer; hand out at most bufSize_ bytes so a piece is
  // the same whichever source backs the reader.
  size_t limit = std::min(data_.size(), bufSize_);
  // With bufSize_ 4, "abcdef\n" comes out as "abcd" (not complete) and then "ef\n" (complete).
  size_t nl = data_.substr(0, limit).find('\n');
  size_t take = nl == std::string_view::npos ? limit : nl + 1;
  out->append(data_.data(), take);
  data_.remove_prefix(take);
  consumed_ += take;
  *complete = nl != std::string_view::npos;
  return absl::OkStatus();
}

absl::Status ReadLine(BufReader& r, std::string* line, size_t maxLen) {
  line->clear();
  bool overflow = false;
  bool gotAny = false;
  for (;;) {
    bool complete = false;
    size_t before = line->size();
    absl::Status s = r.ReadPiece(line, &complete);
    if (!s.ok()) {
      if (IsEof(s) && gotAny) break;  // last line without a line feed
      line->clear();
      return s;
    }
    gotAny = true;
    if (maxLen > 0 && line->size() > maxLen + 1) {
      overflow = true;
      // Drops the piece that broke the bound but reads on to the line feed, so a long line does
      // not pile up in memory and the next call starts on the following line. With maxLen 10 and a
      // first piece of 4096 bytes, before is 0 and line becomes empty again.
      line->resize(before > maxLen ? maxLen : before);
    }
    if (complete) break;
  }
  if (!line->empty() && line->back() == '\n') {
    line->pop_back();
    if (!line->empty() && line->back() == '\r') line->pop_back();
  }
  if (overflow) {
    line->clear();
    return absl::ResourceExhaustedError("line longer than " + std::to_string(maxLen) + " bytes");
  }
  return absl::OkStatus();
}

absl::Status ReadLineNew(BufReader& r, std::string* line, size_t maxLen) {
  return ReadLine(r, line, maxLen);
}

}  // namespace common::file
