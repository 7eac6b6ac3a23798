/*
 * Fetches single figures from system files and returns them as strings. Each reader pairs a fixed
 * path with a parser through readWith, which returns a read failure before the parser runs. Both
 * parsers rest on firstLineWhere and differ in which line they accept and which word they take
 * from it.
 */
#include "agent/toolkits/sys/openfile.h"

#include <optional>
#include <utility>
#include <vector>

#include "agent/toolkits/sys/parse.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::toolkits::sys {
namespace {

// The words of the first line that match accepts; none when no line does.
template <typename Match>
std::optional<std::vector<std::string>> firstLineWhere(std::string_view text, Match match) {
  std::optional<std::vector<std::string>> found;
  (void)ForEachLine(text, [&](std::string_view line) {
    auto w = common::file::Fields(line);
    if (!match(w)) return true;
    // Copied into strings because line is a buffer that ForEachLine refills for the next line and
    // destroys when it returns.
    found.emplace(w.begin(), w.end());
    // The bool result ends the loop at the first match.
    return false;
  });
  return found;
}

absl::StatusOr<std::string> readWith(const char* path,
                                     absl::StatusOr<std::string> (*parse)(std::string_view)) {
  auto text = common::file::ToString(common::file::HostPath(path));
  if (!text.ok()) return text.status();
  return parse(*text);
}

}  // namespace

absl::StatusOr<std::string> ParseFirstWord(std::string_view text) {
  // Accepts the very first line, blank or not, so a blank one gives "empty line" instead of a
  // search further down.
  auto w = firstLineWhere(text, [](const auto&) { return true; });
  if (!w) return absl::InvalidArgumentError("bad mode");
  if (w->empty()) return absl::InvalidArgumentError("empty line");
  return std::move(w->front());
}

absl::StatusOr<std::string> ParseHardNofile(std::string_view limitsConf) {
  auto w = firstLineWhere(limitsConf, [](const std::vector<std::string_view>& w) {
    // The exact count matters: "* hard nofile 65535 # raised" has six words and is passed over.
    return w.size() == 4 && w[0] == "*" && w[1] == "hard" && w[2] == "nofile";
  });
  if (!w) return absl::InvalidArgumentError("bad mode");
  return std::move((*w)[3]);
}

absl::StatusOr<std::string> AllocatedFileHandles() {
  return readWith("/proc/sys/fs/file-nr", ParseFirstWord);
}

absl::StatusOr<std::string> FileHandleMax() {
  return readWith("/proc/sys/fs/file-max", ParseFirstWord);
}

absl::StatusOr<std::string> HardNofileLimit() {
  return readWith("/etc/security/limits.conf", ParseHardNofile);
}

}  // namespace agent::toolkits::sys
