// Mounted file systems and their capacity: the mount list from /proc/mounts, filtered by the
// configured pattern lists, and the statfs figures of one mount.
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
// /proc/mounts under the host root, filtered by the current configuration.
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

}  // namespace agent::toolkits::sys
