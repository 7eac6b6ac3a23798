// Whole-file and line readers shared by every reader of kernel files, cgroup mounts and
// command output. Stateless but for KernelFile.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace common::file {

// The file's bytes, unchanged.
absl::StatusOr<std::string> ToString(const std::string& filePath);
// A kernel statistics file that a sampler reads again and again. On procfs the descriptor is
// kept and each reading starts again at offset 0, where the kernel writes the text anew: an
// open and a close fewer for a file read once a second. A file elsewhere (a fixture tree under
// a host root) is opened for each reading, since it may be replaced. Safe to share.
class KernelFile {
 public:
  KernelFile() = default;
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;
  ~KernelFile();
  // The file's bytes, with ToString's errors; a new path closes the kept descriptor.
  absl::StatusOr<std::string> Read(const std::string& path);

 private:
  std::mutex mu_;
  std::string path_;  // guarded by mu_: what fd_ was opened for
  int fd_ = -1;       // guarded by mu_
};
// ToString with white space removed from both ends.
absl::StatusOr<std::string> ToTrimString(const std::string& filePath);
// s without leading and trailing white space: whole UTF-8 characters with the Unicode
// White_Space property (ASCII white space, U+0085, U+00A0, U+2000..U+200A, ...). Bytes that do
// not form a character are never trimmed, so a multi-byte character is never cut in half.
std::string_view TrimSpace(std::string_view s);

// True when the status of fp can be read.
bool IsExist(const std::string& fp);
// Creates fp and its missing parents with mode (before the umask); an existing
// directory is success.
absl::Status EnsureDir(const std::string& fp, unsigned mode = 0777);

// The white-space separated words of s (views into s).
std::vector<std::string_view> Fields(std::string_view s);

// End of input, as returned by the line readers.
absl::Status EofError();
bool IsEof(const absl::Status& s);

// A buffered reader over bytes in memory or over a file descriptor. It hands out at most
// one buffer's worth at a time; the line readers join pieces so a line comes back whole.
class BufReader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // Reads from memory; data must outlive the reader.
  explicit BufReader(std::string_view data, size_t bufSize = kDefaultSize);
  // Reads from fd (not owned) through a buffer of bufSize bytes.
  explicit BufReader(int fd, size_t bufSize = kDefaultSize);

  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  // Appends bytes up to and including the next line feed to *out, or at most one buffer of
  // bytes. Returns OK and sets *complete when a line feed ended the piece; EofError when no
  // byte was left; another error when the underlying read failed.
  absl::Status ReadPiece(std::string* out, bool* complete);

  // Total bytes handed out so far.
  size_t Consumed() const { return consumed_; }

 private:
  absl::Status fill();

  std::string_view data_;  // unread bytes of the current buffer
  std::string buf_;        // storage for fd reads
  int fd_ = -1;
  size_t bufSize_;
  size_t consumed_ = 0;
  bool sourceDone_ = false;
};

// One line without its end-of-line marker ("\n" or "\r\n"). A last line without a line feed
// comes back whole with OK; the call after it, or any call on empty input, gives an empty
// line and EofError. A carriage return not followed by a line feed stays in the line.
// maxLen (0: none) bounds how many bytes a line may hold; a longer line is skipped up to its
// line feed and reported as ResourceExhausted.
absl::Status ReadLine(BufReader& r, std::string* line, size_t maxLen = 0);
// Same contract as ReadLine.
absl::Status ReadLineNew(BufReader& r, std::string* line, size_t maxLen = 0);

}  // namespace common::file
