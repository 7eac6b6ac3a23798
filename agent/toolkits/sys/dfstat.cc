/*
 * Reads a mount list, filters and merges its lines, and turns statfs figures into capacity
 * numbers. ReadMountList picks the list together with the directory its paths are valid under;
 * ListMountPoint joins the two into StatPath, which BuildDeviceUsage later hands to statfs. Text
 * parsing and arithmetic are kept apart from system access, so both can run on made-up input. The
 * shared state here is a pair of flags that limit the fallback warnings to one per process.
 */
#include "agent/toolkits/sys/dfstat.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "agent/toolkits/sys/parse.h"
#include "agent/toolkits/sys/util.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::toolkits::sys {
namespace {

namespace blog = brantle::log;

bool selected(std::string_view device, std::string_view mountPoint, std::string_view fsType,
              const config::FileSysConfig& f) {
  // One successful whitelist check out of the three is enough to go on; the line is dropped here
  // when all three fail.
  if (!CheckRegexpList(device, f.mountDevice.whitelist, true) &&
      !CheckRegexpList(mountPoint, f.mountPoint.whitelist, true) &&
      !CheckRegexpList(fsType, f.fileSystem.whitelist, true)) {
    return false;
  }
  // The blacklists work the other way round: all three checks have to succeed, so a hit on device,
  // mount point or type alone is enough to exclude the mount.
  return CheckRegexpList(device, f.mountDevice.blacklist, false) &&
         CheckRegexpList(mountPoint, f.mountPoint.blacklist, false) &&
         CheckRegexpList(fsType, f.fileSystem.blacklist, false);
}

}  // namespace

absl::StatusOr<FsStats> RealStatfs(const std::string& path) {
  struct statfs s;
  if (::statfs(path.c_str(), &s) != 0) {
    return absl::InternalError("statfs " + path + ": " + std::strerror(errno));
  }
  FsStats out;
  out.Blocks = s.f_blocks;
  out.Bfree = s.f_bfree;
  out.Bavail = s.f_bavail;
  out.Files = s.f_files;
  out.Ffree = s.f_ffree;
  out.Frsize = static_cast<uint64_t>(s.f_frsize);
  return out;
}

std::vector<MountEntry> ParseMountPoints(std::string_view text, const config::FileSysConfig& f) {
  std::vector<MountEntry> out;
  (void)ForEachLine(text, [&](std::string_view line) {
    auto w = common::file::Fields(line);
    // The code below reads w[3], the mount options, so shorter lines are skipped.
    if (w.size() < 4) return;
    if (!selected(w[0], w[1], w[2], f)) return;
    // The options field starts with the access mode: "ro,relatime" gives "1" and "rw,relatime"
    // gives "0".
    MountEntry e{std::string(w[0]), std::string(w[1]), w[3].substr(0, 3) == "ro," ? "1" : "0", ""};
    // Names such as tmpfs or proc are shared by unrelated mounts, so these entries stay separate
    // instead of being merged by device.
    if (e.Device.compare(0, 4, "/dev") != 0) {
      out.push_back(std::move(e));
      return;
    }
    auto same = out.begin();
    while (same != out.end() && same->Device != e.Device) ++same;
    if (same == out.end()) {
      out.push_back(std::move(e));
    } else if (e.MountPoint.size() < same->MountPoint.size()) {
      // Bind mounts repeat a device: /dev/sdb1 on /data/app/x and later on /data ends as one entry
      // for /data, in its original position. On equal lengths the earlier mount point stays.
      same->MountPoint = std::move(e.MountPoint);
    }
  });
  return out;
}

std::string RootMountSource(std::string_view text) {
  std::string out;
  (void)ForEachLine(text, [&](std::string_view line) {
    auto w = common::file::Fields(line);
    if (w.size() >= 3 && w[1] == "/") out = std::string(w[0]) + " " + std::string(w[2]);
  });
  return out;
}

namespace {

void warnOnce(std::atomic<bool>& warned, const std::string& what, std::string_view why) {
  // exchange returns the previous value, so of several threads arriving together just one logs.
  if (!warned.exchange(true)) blog::WARN(what, why);
}

// Init's root, when it can be entered; else the host root, with one WARN.
std::string initView() {
  const std::string root = common::file::HostPath("/proc/1/root");
  if (::access(root.c_str(), X_OK) == 0) return root;
  static std::atomic<bool> warned{false};
  warnOnce(warned,
           "[sys][ReadMountList] the host's mounts cannot be reached through " + root +
               ", measuring them where the agent sees them:",
           std::strerror(errno));
  return common::file::HostRoot();
}

}  // namespace

absl::StatusOr<MountList> ReadMountList() {
  const std::string own = common::file::HostPath("/proc/mounts");
  auto init = common::file::ToString(common::file::HostPath("/proc/1/mounts"));
  auto ownList = [&]() -> absl::StatusOr<MountList> {
    auto text = common::file::ToString(own);
    if (!text.ok()) return text.status();
    return MountList{std::move(*text), common::file::HostRoot()};
  };
  if (!init.ok()) {
    static std::atomic<bool> warned{false};
    warnOnce(warned,
             "[sys][ReadMountList] the host's mount list is unreadable, using the agent's own:",
             std::string(init.status().message()));
    return ownList();
  }
  if (!common::file::HostRoot().empty()) return MountList{std::move(*init), initView()};
  auto self = common::file::ToString(own);
  // An unreadable own list leaves nothing to compare with, and init's list is then used as it is.
  if (!self.ok() || RootMountSource(*self) == RootMountSource(*init)) {
    return MountList{std::move(*init), initView()};
  }
  return MountList{std::move(*self), ""};
}

absl::StatusOr<std::vector<MountEntry>> ListMountPoint() {
  auto list = ReadMountList();
  if (!list.ok()) return list.status();
  auto cfg = config::Config();
  auto entries = ParseMountPoints(list->text, cfg->collector.filesys);
  // With a view root of /proc/1/root, the mount /home is measured at /proc/1/root/home, while
  // MountPoint keeps the plain name.
  for (auto& e : entries) e.StatPath = list->viewRoot + e.MountPoint;
  return entries;
}

DeviceUsage ComputeDeviceUsage(const std::string& device, const std::string& mountPoint,
                               const std::string& readOnly, const FsStats& st) {
  DeviceUsage u;
  u.MountDevice = device;
  u.MountPoint = mountPoint;
  const uint64_t used = st.Blocks > st.Bfree ? st.Blocks - st.Bfree : 0;
  u.BlocksAll = st.Blocks * st.Frsize;
  u.BlocksUsed = used * st.Frsize;
  // Free space is Bavail, not Bfree, so used plus free falls short of BlocksAll by the reserved
  // blocks.
  u.BlocksFree = st.Bavail * st.Frsize;
  // Usable capacity is what is used plus what an unprivileged user may still take; with none
  // (no blocks, or every free block reserved) the file system is full for its users.
  const double usable = static_cast<double>(used) + static_cast<double>(st.Bavail);
  // With Blocks 1000, Bfree 300 and Bavail 250, used is 700 and usable 950, which gives 73.7
  // percent rather than 70.
  u.BlocksUsedPercent =
      (st.Blocks == 0 || usable == 0) ? 100 : static_cast<double>(used) * 100 / usable;
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = st.Files;
  u.InodesFree = st.Ffree;
  u.InodesUsed = st.Files > st.Ffree ? st.Files - st.Ffree : 0;
  u.InodesUsedPercent =
      st.Files == 0 ? 100 : static_cast<double>(u.InodesUsed) * 100 / static_cast<double>(st.Files);
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  auto ro = ParseFloat(readOnly);
  // A flag that does not parse as a number is reported as 0, writable.
  u.ReadOnly = ro.ok() ? *ro : 0;
  return u;
}

absl::StatusOr<DeviceUsage> BuildDeviceUsage(const std::string& device,
                                             const std::string& mountPoint,
                                             const std::string& readOnly, const StatfsFn& statfs) {
  // The empty StatPath makes the other overload resolve the mount point under the host root.
  return BuildDeviceUsage(MountEntry{device, mountPoint, readOnly, ""}, statfs);
}

absl::StatusOr<DeviceUsage> BuildDeviceUsage(const MountEntry& m, const StatfsFn& statfs) {
  auto st = statfs(m.StatPath.empty() ? common::file::HostPath(m.MountPoint) : m.StatPath);
  if (!st.ok()) return st.status();
  return ComputeDeviceUsage(m.Device, m.MountPoint, m.ReadOnly, *st);
}

}  // namespace agent::toolkits::sys
