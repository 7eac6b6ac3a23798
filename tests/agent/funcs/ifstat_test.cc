#include "agent/funcs/ifstat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "agent/config/config.h"
#include "agent/funcs/prometheus.h"
#include "tests/support/host_root.h"
#include "tests/support/log_capture.h"

namespace agent::funcs {
namespace {

NetIf rec(const std::string& iface, int64_t sec) {
  NetIf n;
  n.Iface = iface;
  n.Mono = common::time::Clock::MonoPoint(std::chrono::seconds(sec));
  return n;
}

// Two records of iface, 60 s apart on a 1000 Mbit/s link: 6000000 bytes and 300 packets in,
// 7 of them dropped; 600 bytes and 30 packets out.
IfTable step(const std::string& iface, int64_t seconds = 60) {
  NetIf a = rec(iface, 0), b = rec(iface, seconds);
  b.InBytes = 6000000;
  b.InPackages = 300;
  b.InDropped = 7;
  b.OutBytes = 600;
  b.OutPackages = 30;
  b.InErrors = 120;
  toolkits::sys::ApplySpeed(a, 1000);
  toolkits::sys::ApplySpeed(b, 1000);
  IfStatsHistory h;
  h.Push({a});
  h.Push({b});
  return *h.Table();
}

std::map<std::string, double> values(const std::vector<MetricValue>& vs) {
  std::map<std::string, double> out;
  for (const auto& v : vs) out[v.metric()] = v.value();
  return out;
}

TEST(NetMetrics, RatesDropsAndPercentages) {
  auto vs = NetMetrics(step("eth0"));
  ASSERT_EQ(vs.size(), 12u);
  const char* order[] = {"sys.host.net.in.bytes",           "sys.host.net.out.bytes",
                         "sys.host.net.in.packets",         "sys.host.net.out.packets",
                         "sys.host.net.in.errors",          "sys.host.net.out.errors",
                         "sys.host.net.in.dropped",         "sys.host.net.out.dropped",
                         "sys.host.net.in.percent",         "sys.host.net.out.percent",
                         "sys.host.net.in.dropped.percent", "sys.host.net.out.dropped.percent"};
  for (size_t i = 0; i < vs.size(); ++i) {
    EXPECT_EQ(vs[i].metric(), order[i]);
    EXPECT_EQ(vs[i].tags(), "iface=eth0");
  }
  auto v = values(vs);
  EXPECT_EQ(v["sys.host.net.in.bytes"], 100000);
  EXPECT_EQ(v["sys.host.net.out.bytes"], 10);
  EXPECT_EQ(v["sys.host.net.in.packets"], 5);
  EXPECT_EQ(v["sys.host.net.in.errors"], 2);
  EXPECT_EQ(v["sys.host.net.in.percent"], 0.1) << "0.08 sent as 0.1";
  EXPECT_EQ(v["sys.host.net.in.dropped"], 7) << "a count, not a rate";
  EXPECT_EQ(v["sys.host.net.in.dropped.percent"], 2) << "700 / 300 truncated";
  EXPECT_EQ(v["sys.host.net.out.dropped.percent"], 0);
}

TEST(NetMetrics, VentInterfacesSendNoPercentButSetEveryGauge) {
  auto vs = NetMetrics(step("vent0"));
  EXPECT_EQ(vs.size(), 10u);
  auto v = values(vs);
  EXPECT_EQ(v.count("sys.host.net.in.percent"), 0u);
  EXPECT_EQ(v.count("sys.host.net.out.percent"), 0u);
  std::string prom = RenderPrometheus();
  for (const char* g : {"sys_host_net_in_bytes", "sys_host_net_out_bytes",
                        "sys_host_net_in_percent", "sys_host_net_out_percent"}) {
    EXPECT_NE(prom.find(std::string(g) + "{iface=\"vent0\"}"), std::string::npos) << g;
  }
}

TEST(NetMetrics, SkippedInterfaces) {
  IfStatsHistory once;
  once.Push({rec("eth9", 0)});
  EXPECT_TRUE(NetMetrics(*once.Table()).empty()) << "one record";
  EXPECT_TRUE(NetMetrics(step("eth0", 0)).empty()) << "a step of less than one second";
  NetIf a = rec("eth1", 0), b = rec("eth1", 60);
  b.InBytes = 6000000;
  IfStatsHistory h;
  h.Push({a});
  h.Push({b});
  EXPECT_EQ(values(NetMetrics(*h.Table()))["sys.host.net.in.percent"], 0) << "speed unknown or 0";
}

TEST(IfStatsHistory, KeepsVanishedInterfaces) {
  IfStatsHistory h;
  h.Push({rec("eth0", 0), rec("eth1", 0)});
  h.Push({rec("eth0", 60)});
  auto t = h.Table();
  ASSERT_EQ(t->size(), 2u);
  EXPECT_TRUE(t->at("eth0")[1] != nullptr);
  EXPECT_TRUE(t->at("eth1")[1] == nullptr);
  EXPECT_EQ(NetDelta(*t, "eth0", NetTS), 60);
  EXPECT_EQ(NetDelta(*t, "eth1", NetTS), 0);
}

TEST(IfStatsStep, SamplesThenWritesTheDefaultInterval) {
  testsupport::LogCapture log;
  testsupport::TempDir root;
  testsupport::ScopedHostRoot scoped(root.path());
  config::GlobalConfig cfg;
  cfg.collector.ifaceprefix = {"eth"};
  config::SetConfig(cfg);
  common::time::FakeClock clock;
  IfStatsHistory h(&clock);
  EXPECT_EQ(IfStatsStep(h), 60);
  EXPECT_EQ(log.Count("[ERROR][funcs][UpdateIfStats] collect iface stats failed:"), 1);
  EXPECT_EQ(config::Config()->interval.net, 60);

  std::filesystem::create_directories(root.Join("proc/net"));
  testsupport::WriteFile(root.Join("proc/net/dev"),
                         "eth0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
                         "lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
  config::UpdateConfig([](config::GlobalConfig& c) { c.interval.net = 5; });
  EXPECT_EQ(IfStatsStep(h), 5);
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(IfStatsStep(h), 5);
  auto t = h.Table();
  EXPECT_EQ(t->count("lo"), 0u);
  EXPECT_EQ(NetDelta(*t, "eth0", NetTS), 5);
}

}  // namespace
}  // namespace agent::funcs
