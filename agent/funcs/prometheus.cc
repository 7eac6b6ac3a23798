/*
 * Keeps the agent's gauge families in one process-wide registry and renders them as text. Each
 * group of families is built once, in a function-local static, and used through pointers into that
 * registry. Collector passes gather their values in a GaugePass and apply them at Commit, whereas
 * the delivery figures are pulled from the registered source at every render. Both paths remove
 * stale members and set new values under membersMu; sourceMu covers only the source callback and
 * is released before membersMu is taken.
 */
#include "agent/funcs/prometheus.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "prometheus/gauge.h"
#include "prometheus/text_serializer.h"

namespace agent::funcs {
namespace {

// The series of each family is added by its first Set, so that a count never taken (no
// connection dialled yet) is absent rather than a 0 that reads like a measurement.
struct ConnGauges {
  prometheus::Family<prometheus::Gauge>* transfer = nullptr;
  prometheus::Family<prometheus::Gauge>* hbs = nullptr;
};

// The first call builds both families; the language makes concurrent first callers wait for that
// initialisation, so each family is registered once.
ConnGauges& connGauges() {
  static ConnGauges g = [] {
    ConnGauges out;
    out.transfer = &prometheus::BuildGauge()
                        .Name("transfer_connections_create")
                        .Help("connections create nums")
                        .Register(PromRegistry());
    out.hbs = &prometheus::BuildGauge()
                   .Name("heartbeat_connections_create")
                   .Help("connections create nums")
                   .Register(PromRegistry());
    return out;
  }();
  return g;
}

// Puts the common prefix before name, so "cpu_usage" is exported as sys_host_cpu_usage. The
// registry owns the family; callers keep only the pointer.
prometheus::Family<prometheus::Gauge>* family(const std::string& name, const std::string& help) {
  return &prometheus::BuildGauge().Name("sys_host_" + name).Help(help).Register(PromRegistry());
}

// Scanning stops here: a directory with more entries than this is not a spool the agent wrote.
constexpr int64_t kMaxSpoolEntries = 1000000;

struct DeliveryGauges {
  prometheus::Family<prometheus::Gauge>*sent, *failed, *retries, *spooled, *dropped, *spoolFiles,
      *spoolBytes, *queueLength, *queueCapacity, *lastSuccessAge, *sessionUp, *instances;
};

DeliveryGauges& deliveryGauges() {
  static DeliveryGauges g = [] {
    auto fam = [](const char* name, const char* help) {
      return &prometheus::BuildGauge().Name(name).Help(help).Register(PromRegistry());
    };
    DeliveryGauges d;
    d.sent = fam("agent_delivery_sent_values", "Values delivered to the transfer service.");
    d.failed = fam("agent_delivery_failed_values",
                   "Values whose batch failed every attempt and that nothing could keep.");
    d.retries = fam("agent_delivery_retries", "Send retries, by service.");
    d.spooled = fam("agent_delivery_spooled_values", "Values written to spool files.");
    d.dropped = fam("agent_delivery_dropped_values", "Values given up, by stage.");
    d.spoolFiles = fam("agent_spool_files", "Spool files waiting to be sent, by directory.");
    d.spoolBytes = fam("agent_spool_bytes", "Bytes of the spool files, by directory.");
    d.queueLength = fam("agent_queue_values", "Values waiting in the send queue.");
    d.queueCapacity = fam("agent_queue_capacity_values", "Capacity of the send queue.");
    d.lastSuccessAge =
        fam("agent_delivery_last_success_age_seconds",
            "Seconds since the last successful send (since the start before the first).");
    d.sessionUp = fam("agent_nameservice_session_up",
                      "1 while the name service has a ZooKeeper session, else 0.");
    d.instances =
        fam("agent_nameservice_instances", "Server instances the name service knows, by name.");
    return d;
  }();
  return g;
}

// Serialises the membership changes of labelled families: a member is removed only while no
// pass holds a reference to it.
std::mutex membersMu;

// Removes the members of family whose labels are not in keep. REQUIRES: membersMu held.
void removeUnseen(prometheus::Family<prometheus::Gauge>* family,
                  const std::set<prometheus::Labels>& keep) {
  // MemberLabels returns a copy, so removing members inside the loop does not disturb the
  // iteration.
  for (const auto& labels : MemberLabels(*family)) {
    if (keep.count(labels)) continue;
    // Remove wants a pointer to the member. Add with labels that already exist returns that member
    // instead of creating one, so here it serves as the lookup.
    family->Remove(&family->Add(labels));
  }
}

std::mutex sourceMu;
std::function<DeliveryFigures()> source;  // guarded by sourceMu

// An empty v adds no member, so a figure that was never taken stays absent instead of showing as
// 0.
void setIf(prometheus::Family<prometheus::Gauge>* f, const prometheus::Labels& labels,
           const std::optional<int64_t>& v) {
  if (v) f->Add(labels).Set(static_cast<double>(*v));
}

void refreshDelivery() {
  std::function<DeliveryFigures()> src;
  {
    // The callback is copied under the lock and called after it is released, so a slow source does
    // not hold up SetDeliverySource.
    std::lock_guard<std::mutex> lock(sourceMu);
    src = source;
  }
  if (!src) return;
  const DeliveryFigures f = src();
  DeliveryGauges& g = deliveryGauges();
  // Scanned before the lock: a directory may hold many files.
  std::vector<std::pair<std::string, std::optional<SpoolUsage>>> usages;
  for (const auto& dir : f.spoolDirs) usages.emplace_back(dir, ScanSpoolDir(dir));
  // Two scrapes may refresh at once; the directories and names may change with a reload.
  std::lock_guard<std::mutex> lock(membersMu);
  setIf(g.sent, {}, f.sent);
  setIf(g.failed, {}, f.failed);
  setIf(g.retries, {{"service", "transfer"}}, f.retries);
  setIf(g.retries, {{"service", "gray"}}, f.retriesGray);
  setIf(g.spooled, {}, f.spooled);
  setIf(g.dropped, {{"stage", "queue"}}, f.droppedQueue);
  setIf(g.dropped, {{"stage", "spool"}}, f.droppedSpool);
  // These sets must have the same label names and values as the Add calls below, or removeUnseen
  // would drop live members. If a reload changes the directories from /a and /b to /a alone, dirs
  // holds only {dir=/a} and the member for /b leaves both spool families.
  std::set<prometheus::Labels> dirs, names;
  for (const auto& dir : f.spoolDirs) dirs.insert({{"dir", dir}});
  for (const auto& [name, n] : f.instances) names.insert({{"name", name}});
  // dirs is built from the configured directories, not from the successful scans, so a directory
  // that cannot be read now keeps its members.
  removeUnseen(g.spoolFiles, dirs);
  removeUnseen(g.spoolBytes, dirs);
  removeUnseen(g.instances, names);
  for (const auto& [dir, usage] : usages) {
    if (!usage) continue;  // unreadable now: the last figures stay
    g.spoolFiles->Add({{"dir", dir}}).Set(static_cast<double>(usage->files));
    g.spoolBytes->Add({{"dir", dir}}).Set(static_cast<double>(usage->bytes));
  }
  setIf(g.queueLength, {}, f.queueLength);
  setIf(g.queueCapacity, {}, f.queueCapacity);
  if (f.lastSuccessAge) g.lastSuccessAge->Add({}).Set(*f.lastSuccessAge);
  if (f.sessionUp) g.sessionUp->Add({}).Set(*f.sessionUp ? 1 : 0);
  for (const auto& [name, n] : f.instances) {
    g.instances->Add({{"name", name}}).Set(static_cast<double>(n));
  }
}

// Accepts "12" and refuses "", ".", ".." and "12.tmp", so the directory's own entries need no
// separate test in ScanSpoolDir.
bool decimalName(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

}  // namespace

// Collect also reports a family's constant labels. The families built here have none, so each set
// returned equals the one given to Add, and removeUnseen can compare and look up by it.
std::vector<prometheus::Labels> MemberLabels(const prometheus::Family<prometheus::Gauge>& family) {
  std::vector<prometheus::Labels> out;
  for (const auto& collected : family.Collect()) {
    for (const auto& metric : collected.metric) {
      prometheus::Labels labels;
      for (const auto& l : metric.label) labels.emplace(l.name, l.value);
      out.push_back(std::move(labels));
    }
  }
  return out;
}

void GaugePass::Set(Family* family, const prometheus::Labels& labels, double value) {
  // seen_ is shared by all families of the pass: labels recorded for one family also protect the
  // member with the same labels in every other family named at Commit.
  seen_.insert(labels);
  sets_.push_back({family, {labels, value}});
}

void GaugePass::Keep(const prometheus::Labels& labels) { seen_.insert(labels); }

// Removal comes first and cannot hit a member about to be set, because Set also recorded its
// labels in seen_. With members for CPUs 0 to 3, a pass that sets 0 and 1 and keeps 2 removes 3,
// while 2 holds its old value. A pass that saw nothing empties every family named. A family that
// was set but not named gets its values and loses no member. When labels repeat within a family,
// the last value wins.
void GaugePass::Commit(std::initializer_list<Family*> families) {
  std::lock_guard<std::mutex> lock(membersMu);
  for (auto* f : families) removeUnseen(f, seen_);
  for (const auto& [f, set] : sets_) f->Add(set.first).Set(set.second);
  // Emptying both lets the same object gather another pass without carrying old labels over.
  sets_.clear();
  seen_.clear();
}

void SetDeliverySource(std::function<DeliveryFigures()> src) {
  // Registers the delivery families now rather than at the first scrape, and before sourceMu is
  // taken.
  deliveryGauges();
  std::lock_guard<std::mutex> lock(sourceMu);
  source = std::move(src);
}

std::optional<SpoolUsage> ScanSpoolDir(const std::string& dir) {
  // O_DIRECTORY makes the open fail on anything but a directory, and O_CLOEXEC keeps the
  // descriptor out of programs the agent executes.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // On success the stream owns fd and closedir closes it; on failure fd is still ours and must be
  // closed here.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  SpoolUsage u;
  int64_t seen = 0;
  while (dirent* e = ::readdir(d)) {
    // Counts every entry read, including those skipped below, so the limit bounds the work and not
    // just the files found. On reaching it, the totals so far are returned.
    if (++seen > kMaxSpoolEntries) break;
    if (!decimalName(e->d_name)) continue;
    struct stat st;
    // The name is resolved against the open directory. Symbolic links are not followed, so a link
    // fails the regular-file test below, and a file removed since readdir is simply skipped.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    u.files++;
    u.bytes += static_cast<int64_t>(st.st_size);
  }
  ::closedir(d);
  return u;
}

HostGauges& Gauges() {
  static HostGauges g = [] {
    HostGauges h;
    h.cpu_usage = family("cpu_usage", "node cpu usage");
    h.cpu_iowait = family("cpu_iowait", "node cpu iowait");
    h.cpu_irq = family("cpu_irq", "node cpu irq");
    h.cpu_softirq = family("cpu_softirq", "node cpu softirq");
    h.cpu_idle = family("cpu_idle", "node cpu idle");
    h.cpu_user = family("cpu_user", "node cpu user");
    h.cpu_nice = family("cpu_nice", "node cpu nice");
    h.cpu_system = family("cpu_system", "node cpu system");
    h.cpu_steal = family("cpu_steal", "node cpu steal");
    h.cpu_guest = family("cpu_guest", "node cpu guest");
    h.disk_io_read_requests = family("disk_io_read_requests", "node disk read iops");
    h.disk_io_write_requests = family("disk_io_write_requests", "node disk write iops");
    h.disk_io_util = family("disk_io_util", "node disk io util");
    h.disk_df_free = family("disk_df_free", "node disk df free");
    h.disk_df_used = family("disk_df_used", "node disk df used");
    h.disk_df_free_percent = family("disk_df_free_percent", "node disk df free percent");
    h.disk_df_used_percent = family("disk_df_used_percent", "node disk df used percent");
    h.disk_inodes_free = family("disk_inodes_free", "node disk inodes free");
    h.disk_inodes_used = family("disk_inodes_used", "node disk inodes used");
    h.disk_inodes_free_percent =
        family("disk_inodes_free_percent", "node disk inodes free percent");
    h.disk_inodes_used_percent =
        family("disk_inodes_used_percent", "node disk inodes used percent");
    h.disk_io_read_bytes = family("disk_io_read_bytes", "node disk io read bytes");
    // The capital W is part of the exported name, sys_host_disk_io_Write_bytes; changing it would
    // start a different series.
    h.disk_io_Write_bytes = family("disk_io_Write_bytes", "node disk io write bytes");
    h.net_in_bytes = family("net_in_bytes", "node net in bytes");
    h.net_out_bytes = family("net_out_bytes", "node net out bytes");
    h.net_in_percent = family("net_in_percent", "node net in percent");
    h.net_out_percent = family("net_out_percent", "node net out percent");
    // The load averages carry no labels, so their single members are created here and read 0 until
    // first set. The families above get members only when a pass adds them.
    h.loadavg1min = &family("loadavg1min", "node load avg 1 min")->Add({});
    h.loadavg5min = &family("loadavg5min", "node load avg 5 min")->Add({});
    h.loadavg15min = &family("loadavg15min", "node load avg 15 min")->Add({});
    return h;
  }();
  return g;
}

// Kept apart from Gauges() because Add creates the four series at once, with value 0: until the
// first call they are absent from the output.
MemoryGauges& RegisterMemoryGauges() {
  static MemoryGauges g = [] {
    MemoryGauges m;
    m.memory_used = &family("memory_used", "node memory used")->Add({});
    m.memory_free = &family("memory_free", "node memory free")->Add({});
    m.memory_used_percent = &family("memory_used_percent", "node memory used percent")->Add({});
    m.memory_free_percent = &family("memory_free_percent", "node memory free percent")->Add({});
    return m;
  }();
  return g;
}

void RegisterGauges() {
  Gauges();
  connGauges();
}

prometheus::Registry& PromRegistry() {
  // Never deleted, so the family and gauge pointers kept in the statics stay valid for threads
  // still running while the process exits.
  static auto* r = new prometheus::Registry();  // lives as long as the process
  return *r;
}

void RegisterConnectionGauges() { connGauges(); }

// Add returns the existing member on later calls, so one series is overwritten. Nothing here
// removes members of the connection families, so membersMu is not needed.
void SetTransferConnCreate(int64_t v) {
  connGauges().transfer->Add({{"connections", "TransferCreate"}}).Set(static_cast<double>(v));
}
void SetHbsConnCreate(int64_t v) {
  connGauges().hbs->Add({{"connections", "HbsCreate"}}).Set(static_cast<double>(v));
}

std::string RenderPrometheus() {
  // Must come before Collect, so that the text carries this scrape's delivery figures. The source
  // callback and the spool scans run on the calling thread and delay the result by as long as they
  // take.
  refreshDelivery();
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, PromRegistry().Collect());
  return out.str();
}

}  // namespace agent::funcs
