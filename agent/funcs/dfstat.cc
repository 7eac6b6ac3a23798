/*
 * Reports the space and inode use of each listed mount, both as metric values and through one
 * gauge pass. The mount list comes first, and each mount is then measured with the supplied
 * statfs. A mount that cannot be measured is logged and skipped, so the others are still reported.
 * The pass is committed once, after the last mount.
 */
#include "agent/funcs/dfstat.h"

#include "agent/funcs/prometheus.h"
#include "brantle/log/log.h"

namespace agent::funcs {

std::vector<MetricValue> DfMetrics(const toolkits::sys::StatfsFn& statfs) {
  std::vector<MetricValue> out;
  auto mounts = toolkits::sys::ListMountPoint();
  if (!mounts.ok()) {
    brantle::log::ERROR("[funcs][DfMetrics] get disk mount point failed:",
                        mounts.status().message());
    // Returns before a pass exists, so a failed listing leaves the gauges with their earlier
    // values.
    return out;
  }
  HostGauges& g = Gauges();
  GaugePass pass;
  for (const auto& m : *mounts) {
    const prometheus::Labels labels{{"device", m.Device}, {"mount", m.MountPoint}};
    // Comes before the measurement, so a mount whose statfs fails for a moment still counts as
    // present when the pass is committed.
    pass.Keep(labels);
    auto u = toolkits::sys::BuildDeviceUsage(m, statfs);
    if (!u.ok()) {
      brantle::log::ERROR("[funcs][DfMetrics] collect disk capacity failed:", u.status().message(),
                          m.Device, m.MountPoint);
      continue;
    }
    if (u->BlocksAll == 0) continue;  // pseudo file systems
    // One element that already holds both pairs; NewMetricValue puts commas just between elements,
    // so it goes out unchanged.
    const std::string tag = "device=" + m.Device + ",mount=" + m.MountPoint;
    out.push_back(GaugeValue("sys.host.disk.df.used", static_cast<double>(u->BlocksUsed), {tag}));
    out.push_back(GaugeValue("sys.host.disk.df.free", static_cast<double>(u->BlocksFree), {tag}));
    out.push_back(GaugeValue("sys.host.disk.df.used.percent", u->BlocksUsedPercent, {tag}));
    out.push_back(GaugeValue("sys.host.disk.df.free.percent", u->BlocksFreePercent, {tag}));
    out.push_back(GaugeValue("sys.host.disk.fs.ro", u->ReadOnly, {tag}));
    if (u->InodesAll == 0) continue;
    out.push_back(
        GaugeValue("sys.host.disk.inodes.used", static_cast<double>(u->InodesUsed), {tag}));
    out.push_back(
        GaugeValue("sys.host.disk.inodes.free", static_cast<double>(u->InodesFree), {tag}));
    out.push_back(GaugeValue("sys.host.disk.inodes.used.percent", u->InodesUsedPercent, {tag}));
    out.push_back(GaugeValue("sys.host.disk.inodes.free.percent", u->InodesFreePercent, {tag}));
    // The pass is handed the unrounded figures, while GaugeValue rounds: a used percentage of
    // 33.333 leaves as 33.3 in the metric value.
    pass.Set(g.disk_df_free, labels, static_cast<double>(u->BlocksFree));
    pass.Set(g.disk_df_used, labels, static_cast<double>(u->BlocksUsed));
    pass.Set(g.disk_df_free_percent, labels, u->BlocksFreePercent);
    pass.Set(g.disk_df_used_percent, labels, u->BlocksUsedPercent);
    pass.Set(g.disk_inodes_free, labels, static_cast<double>(u->InodesFree));
    pass.Set(g.disk_inodes_used, labels, static_cast<double>(u->InodesUsed));
    pass.Set(g.disk_inodes_free_percent, labels, u->InodesFreePercent);
    pass.Set(g.disk_inodes_used_percent, labels, u->InodesUsedPercent);
  }
  // A file system unmounted since the last pass leaves the gauges.
  pass.Commit({g.disk_df_free, g.disk_df_used, g.disk_df_free_percent, g.disk_df_used_percent,
               g.disk_inodes_free, g.disk_inodes_used, g.disk_inodes_free_percent,
               g.disk_inodes_used_percent});
  return out;
}

std::vector<MetricValue> DfMetrics() { return DfMetrics(toolkits::sys::RealStatfs); }

}  // namespace agent::funcs
