// The CPU-share limit: once at start, the agent puts itself into its own group of the cgroup
// (version 1) CPU controller with a share weight of 110. The same start step records the
// kernel release that the disk I/O sampler needs to read /proc/diskstats.
//
// Threads: SetCGroupSwitch and StartCGroup run once, on the start-up thread. ReleaseVersion
// may be read from any thread (the once-a-second disk sampler reads it before and after it is
// recorded). The group directories are written by findCGroupsMountPoint on the start-up thread
// only and read by the steps after it on that thread.
#pragma once

#include <functional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/time/clock.h"

namespace agent::cgroup {

inline constexpr const char* kCpuShares = "110";

// The running kernel's release (for example 4.19.90-2102.2.0.0062.aarch64); empty until
// SetCGroupSwitch has recorded it, or when the uname call failed.
std::string ReleaseVersion();

// The uname call's release field, as a seam for tests.
using UnameFn = std::function<absl::StatusOr<std::string>()>;
absl::StatusOr<std::string> RealUname();

// Records ReleaseVersion.
void SetCGroupSwitch(const UnameFn& uname = RealUname);

// The group directory and its cpu.shares file, from the first cgroup mount of
// /proc/self/mounts; both resolved under the host root. Empty until found.
std::string CGroupDirArmCpu();
std::string CGroupDirArmCpuShare();

absl::Status findCGroupsMountPoint();
// Waits 2 s (on clock), finds the group, writes the share weight and adds this process.
void StartCGroup(common::time::Clock* clock = nullptr);
// Writes pid into the group's cgroup.procs file, which moves every thread of that process;
// into its tasks file (the one thread) when cgroup.procs is missing or refuses it.
void AddTaskArm(const std::string& pid);

}  // namespace agent::cgroup
