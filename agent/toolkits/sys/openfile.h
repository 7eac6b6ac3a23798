// The system-wide file handle figures: how many handles are allocated (/proc/sys/fs/file-nr),
// the kernel's limit (/proc/sys/fs/file-max) and the hard "nofile" limit every user gets
// (/etc/security/limits.conf). The readers open the files under the host root and give the
// number as it is written: the collector parses it and reports that failure in its own words.
// The error texts are the ones the collector's log lines carry.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::toolkits::sys {

// The first word of the first line. Errors: "bad mode" for a text without a line, "empty line"
// for a first line without words.
absl::StatusOr<std::string> ParseFirstWord(std::string_view text);
// N of the first line made of exactly the four words "* hard nofile N"; "bad mode" when no line
// is (a soft limit, a trailing comment or another user's line do not count).
absl::StatusOr<std::string> ParseHardNofile(std::string_view limitsConf);

// ParseFirstWord of /proc/sys/fs/file-nr: the allocated handles.
absl::StatusOr<std::string> AllocatedFileHandles();
// ParseFirstWord of /proc/sys/fs/file-max.
absl::StatusOr<std::string> FileHandleMax();
// ParseHardNofile of /etc/security/limits.conf.
absl::StatusOr<std::string> HardNofileLimit();

}  // namespace agent::toolkits::sys
