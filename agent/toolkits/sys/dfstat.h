// Mounted file systems and their capacity: the host's mount list, filtered by the configured
// pattern lists, and the statfs figures of one mount.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/config/config.h"

namespace agent::toolkits::sys {

struct MountEntry {
  std::string Device;
  std::string MountPoint;
  std::string ReadOnly;  // "1" or "0"
  // Where statfs reaches the mount: the mount point in the view of the list it came from (set by
  // ListMountPoint; empty means the mount point under the host root).
  std::string StatPath;
};

struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;
  uint64_t BlocksUsed = 0;
  uint64_t BlocksFree = 0;
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;
};

// The statfs answer fields the usage is computed from.
struct FsStats {
  uint64_t Blocks = 0, Bfree = 0, Bavail = 0, Files = 0, Ffree = 0, Frsize = 0;
};
// The statfs call, as a seam: tests feed figures for paths of their choosing.
using StatfsFn = std::function<absl::StatusOr<FsStats>(const std::string& path)>;
absl::StatusOr<FsStats> RealStatfs(const std::string& path);

// The selected mounts of a /proc/mounts text, in file order; mounts of one /dev device merge
// into one entry with the shortest mount point (the first line's read-only flag stays).
std::vector<MountEntry> ParseMountPoints(std::string_view text, const config::FileSysConfig& f);
// "<device> <type>" of the last line of a mount list whose mount point is "/" (the root mount
// on top), or "".
std::string RootMountSource(std::string_view text);
// A mount list and the directory its mount points are seen from.
struct MountList {
  std::string text;
  std::string viewRoot;  // prefix of every mount point for statfs; "" for the real root
};
// The host's mount list. <root>/proc/mounts is the reader's own /proc/self/mounts: under a host
// root that is the container's list, and on the host under the unit's ProtectSystem=strict every
// mount of the agent's namespace is flagged read-only. The list of the host's init,
// <root>/proc/1/mounts, has the host's mounts and flags, and is taken under a host root. On the
// real root it is taken only when its root mount is the agent's own (same device and type): a
// container that shares the host's pid namespace but has a root of its own would otherwise
// measure its own tree under the host's mount points. The agent's own list is the fallback
// whenever init's cannot be read (logged once).
//
// Init's mounts are measured where init sees them, through <root>/proc/1/root: in the agent's
// own namespace a mount made after the agent started is missing, one may be covered by another
// (ProtectHome's empty /home), and statfs there answers for whatever file system holds the path.
// Where init's root cannot be entered (no ptrace access to it, as in a container without
// CAP_SYS_PTRACE) the mount points are measured under <root> instead (logged once).
absl::StatusOr<MountList> ReadMountList();
// ReadMountList, filtered by the current configuration, each entry with its StatPath.
absl::StatusOr<std::vector<MountEntry>> ListMountPoint();

// The usage figures from statfs figures. Reserved blocks are left out of the percentages; a
// file system without blocks (or inodes) counts as full. Differences that would go below zero
// (a racing statfs of a changing file system) are 0.
DeviceUsage ComputeDeviceUsage(const std::string& device, const std::string& mountPoint,
                               const std::string& readOnly, const FsStats& st);
// statfs of the mount point under the host root, then ComputeDeviceUsage.
absl::StatusOr<DeviceUsage> BuildDeviceUsage(const std::string& device,
                                             const std::string& mountPoint,
                                             const std::string& readOnly,
                                             const StatfsFn& statfs = RealStatfs);
// statfs of the entry's StatPath (the mount point under the host root when it has none).
absl::StatusOr<DeviceUsage> BuildDeviceUsage(const MountEntry& m,
                                             const StatfsFn& statfs = RealStatfs);

}  // namespace agent::toolkits::sys
