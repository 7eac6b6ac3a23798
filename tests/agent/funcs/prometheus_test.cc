// The exposed families: names (namespace_subsystem_name) and help texts are what dashboards and
// alarms key on.
#include "agent/funcs/prometheus.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/support.h"

namespace agent::funcs {
namespace {

// Everything is registered and given a value first, then rendered once, and the checks below all
// search that one text for exact lines.
TEST(Prometheus, FamilyNamesAndHelpTexts) {
  RegisterGauges();
  // The memory gauges have a registration of their own. The returned reference is not needed,
  // because their families are checked by HELP and TYPE lines alone.
  MemoryGauges& mem = RegisterMemoryGauges();
  (void)mem;
  // One member per labelled family, so that every family has a sample line.
  HostGauges& g = Gauges();
  for (auto* f : {g.cpu_usage, g.cpu_iowait, g.cpu_irq, g.cpu_softirq, g.cpu_idle, g.cpu_user,
                  g.cpu_nice, g.cpu_system, g.cpu_steal, g.cpu_guest}) {
    f->Add({{"cpu", "cpu"}});
  }
  // Metric names are case-sensitive, so the capital W in disk_io_Write_bytes has to agree with the
  // name expected in the table below. Changing the case on one side alone fails the search.
  for (auto* f : {g.disk_io_read_requests, g.disk_io_write_requests, g.disk_io_util,
                  g.disk_io_read_bytes, g.disk_io_Write_bytes}) {
    f->Add({{"device", "sda"}});
  }
  for (auto* f : {g.disk_df_free, g.disk_df_used, g.disk_df_free_percent, g.disk_df_used_percent,
                  g.disk_inodes_free, g.disk_inodes_used, g.disk_inodes_free_percent,
                  g.disk_inodes_used_percent}) {
    // No value is set on these members, so the sample looked for at the end reads 0, with device
    // written before mount.
    f->Add({{"device", "sda1"}, {"mount", "/"}});
  }
  for (auto* f : {g.net_in_bytes, g.net_out_bytes, g.net_in_percent, g.net_out_percent}) {
    f->Add({{"iface", "eth0"}});
  }
  // The 1 stored here is the value expected in the TransferCreate sample below. The heartbeat
  // figure is checked by its HELP and TYPE lines alone.
  SetTransferConnCreate(1);
  SetHbsConnCreate(1);
  const std::string text = RenderPrometheus();
  const std::pair<const char*, const char*> families[] = {
      {"sys_host_cpu_usage", "node cpu usage"},
      {"sys_host_cpu_iowait", "node cpu iowait"},
      {"sys_host_cpu_irq", "node cpu irq"},
      {"sys_host_cpu_softirq", "node cpu softirq"},
      {"sys_host_cpu_idle", "node cpu idle"},
      {"sys_host_cpu_user", "node cpu user"},
      {"sys_host_cpu_nice", "node cpu nice"},
      {"sys_host_cpu_system", "node cpu system"},
      {"sys_host_cpu_steal", "node cpu steal"},
      {"sys_host_cpu_guest", "node cpu guest"},
      {"sys_host_disk_io_read_requests", "node disk read iops"},
      {"sys_host_disk_io_write_requests", "node disk write iops"},
      {"sys_host_disk_io_util", "node disk io util"},
      {"sys_host_disk_df_free", "node disk df free"},
      {"sys_host_disk_df_used", "node disk df used"},
      {"sys_host_disk_df_free_percent", "node disk df free percent"},
      {"sys_host_disk_df_used_percent", "node disk df used percent"},
      {"sys_host_disk_inodes_free", "node disk inodes free"},
      {"sys_host_disk_inodes_used", "node disk inodes used"},
      {"sys_host_disk_inodes_free_percent", "node disk inodes free percent"},
      {"sys_host_disk_inodes_used_percent", "node disk inodes used percent"},
      {"sys_host_disk_io_read_bytes", "node disk io read bytes"},
      {"sys_host_disk_io_Write_bytes", "node disk io write bytes"},
      {"sys_host_net_in_bytes", "node net in bytes"},
      {"sys_host_net_out_bytes", "node net out bytes"},
      {"sys_host_net_in_percent", "node net in percent"},
      {"sys_host_net_out_percent", "node net out percent"},
      {"sys_host_loadavg1min", "node load avg 1 min"},
      {"sys_host_loadavg5min", "node load avg 5 min"},
      {"sys_host_loadavg15min", "node load avg 15 min"},
      {"transfer_connections_create", "connections create nums"},
      {"heartbeat_connections_create", "connections create nums"},
      {"sys_host_memory_used", "node memory used"},
      {"sys_host_memory_free", "node memory free"},
      {"sys_host_memory_used_percent", "node memory used percent"},
      {"sys_host_memory_free_percent", "node memory free percent"},
  };
  for (const auto& [name, help] : families) {
    // For the first entry this gives "# HELP sys_host_cpu_usage node cpu usage" and a newline. The
    // newline pins the end of the help text, so words added to it fail the test too.
    const std::string line = std::string("# HELP ") + name + " " + help + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " gauge\n"), std::string::npos) << name;
  }
  EXPECT_NE(text.find(R"(transfer_connections_create{connections="TransferCreate"} 1)"),
            std::string::npos);
  EXPECT_NE(text.find(R"(sys_host_disk_df_free{device="sda1",mount="/"} 0)"), std::string::npos);
}

// Delivery health beside the mirror's families: each figure under its name and labels, the
// spool scanned per directory (spool files only), and a figure the source leaves out without a
// sample.
TEST(Prometheus, DeliveryFamilies) {
  testsupport::TempDir dir;
  // These two files are the ones that count: 2 files and 10 + 5 = 15 bytes are expected below.
  // Counting .inflight or notes as well would add 3 bytes each.
  testsupport::WriteFile(dir.Join("1700000000"), std::string(10, 'x'));
  testsupport::WriteFile(dir.Join("1700000060"), std::string(5, 'x'));
  testsupport::WriteFile(dir.Join(".inflight"), "abc");
  testsupport::WriteFile(dir.Join("notes"), "abc");
  // A directory with a numeric name shows that the name alone does not make an entry a spool file.
  std::filesystem::create_directory(dir.Join("1700000120"));
  // The source refers to dir by reference, so it has to be taken out again before dir is
  // destroyed. That is why it is reset right after the render.
  SetDeliverySource([&] {
    DeliveryFigures f;
    f.sent = 7;
    f.failed = 3;
    f.retries = 2;
    f.retriesGray = 1;
    f.droppedQueue = 4;
    f.droppedSpool = 5;
    // The second path does not exist. It must give no sample at all, not even a zero.
    f.spoolDirs = {dir.path(), dir.Join("missing")};
    f.queueCapacity = 100;
    f.lastSuccessAge = 2.5;
    // A figure set to false has to appear as 0, unlike one that was left unset, which has no
    // sample.
    f.sessionUp = false;
    f.instances = {{"transferns", 2}};
    return f;
  });
  const std::string text = RenderPrometheus();
  SetDeliverySource(nullptr);
  // Each entry starts with a newline, so it matches a sample line and not the HELP or TYPE line
  // that also holds the name. The closing newline stops a 2 from matching a longer number such as
  // 25.
  const std::string samples[] = {
      "\nagent_delivery_sent_values 7\n",
      "\nagent_delivery_failed_values 3\n",
      "\nagent_delivery_retries{service=\"transfer\"} 2\n",
      "\nagent_delivery_retries{service=\"gray\"} 1\n",
      "\nagent_delivery_dropped_values{stage=\"queue\"} 4\n",
      "\nagent_delivery_dropped_values{stage=\"spool\"} 5\n",
      "\nagent_spool_files{dir=\"" + dir.path() + "\"} 2\n",
      "\nagent_spool_bytes{dir=\"" + dir.path() + "\"} 15\n",
      "\nagent_queue_capacity_values 100\n",
      "\nagent_delivery_last_success_age_seconds 2.5\n",
      "\nagent_nameservice_session_up 0\n",
      "\nagent_nameservice_instances{name=\"transferns\"} 2\n",
  };
  for (const auto& line : samples) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // The source above sets no figure for these two families. The leading newline and the space
  // after the name confine the search to sample lines, so a HELP line may still be there.
  EXPECT_EQ(text.find("\nagent_delivery_spooled_values "), std::string::npos);
  EXPECT_EQ(text.find("\nagent_queue_values "), std::string::npos);
  EXPECT_EQ(text.find("missing"), std::string::npos);
  // A second scrape without a source keeps the families (and their last values).
  EXPECT_NE(RenderPrometheus().find("\nagent_delivery_sent_values 7\n"), std::string::npos);

  // A reload that names another spool directory and another service: the old ones go.
  testsupport::TempDir other;
  SetDeliverySource([&] {
    DeliveryFigures f;
    f.spoolDirs = {other.path()};
    f.instances = {{"grayns", 1}};
    return f;
  });
  const std::string after = RenderPrometheus();
  SetDeliverySource(nullptr);
  // The quote after the path marks the end of the label value, so a longer path that merely begins
  // with this one would not count as a match.
  EXPECT_EQ(after.find(dir.path() + "\""), std::string::npos) << after;
  EXPECT_EQ(after.find("transferns"), std::string::npos) << after;
  // The new directory exists but is empty, which gives a sample of 0. A missing directory gives
  // none.
  EXPECT_NE(after.find("\nagent_spool_files{dir=\"" + other.path() + "\"} 0\n"), std::string::npos);
  EXPECT_NE(after.find("\nagent_nameservice_instances{name=\"grayns\"} 1\n"), std::string::npos);
}

}  // namespace
}  // namespace agent::funcs
