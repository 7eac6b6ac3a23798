#include "agent/funcs/ifstat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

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

// The gauge's value for one interface, as the text exposition shows it.
double gauge(const std::string& name, const std::string& iface) {
  const std::string prom = RenderPrometheus();
  const std::string key = name + "{iface=\"" + iface + "\"} ";
  size_t at = prom.find(key);
  EXPECT_NE(at, std::string::npos) << key;
  return at == std::string::npos ? -12345 : std::stod(prom.substr(at + key.size()));
}

// A speed that is not positive (drivers without one report -1) is no speed, on either side of a
// step; a speed that changed between the records shares the step's bytes over the newer one.
TEST(NetMetrics, LinkShareOnlyFromPositiveSpeeds) {
  struct Case {
    int64_t before, after;
    double want;
  } cases[] = {
      {1000, 1000, 0.1},  // 6 MB in 60 s: 0.08 %
      {1000, -1, 0},      // the link went down
      {-1, -1, 0},        // a driver without a speed
      {-1, 1000, 0},     {0, 1000, 0},
      {100, 1000, 0.1},  // renegotiated: the step over the newer speed
      {1000, 100, 0.8},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string iface = "eth" + std::to_string(n++);
    NetIf a = rec(iface, 0), b = rec(iface, 60);
    a.InBytes = a.OutBytes = 6000000000;
    b.InBytes = b.OutBytes = 6006000000;
    toolkits::sys::ApplySpeed(a, c.before);
    toolkits::sys::ApplySpeed(b, c.after);
    IfStatsHistory h;
    h.Push({a});
    h.Push({b});
    auto v = values(NetMetrics(*h.Table()));
    EXPECT_EQ(v["sys.host.net.in.percent"], c.want) << c.before << " -> " << c.after;
    EXPECT_EQ(v["sys.host.net.out.percent"], c.want) << c.before << " -> " << c.after;
    EXPECT_GE(gauge("sys_host_net_in_percent", iface), 0) << c.before << " -> " << c.after;
    EXPECT_NEAR(gauge("sys_host_net_out_percent", iface), c.want, 0.05)
        << c.before << " -> " << c.after;
  }
}

// The table holds the interfaces of the newest sample only: on a host that creates interfaces
// all the time (a veth per container) it would otherwise grow for ever, and a vanished one was
// reported with its last figures at every later cycle.
TEST(IfStatsHistory, ForgetsVanishedInterfaces) {
  IfStatsHistory h;
  h.Push({rec("eth0", 0), rec("veth1", 0)});
  h.Push({rec("eth0", 60), rec("veth1", 60)});
  EXPECT_EQ(NetMetrics(*h.Table()).size(), 24u);
  h.Push({rec("eth0", 120)});
  auto t = h.Table();
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ(NetDelta(*t, "eth0", NetTS), 60);
  EXPECT_EQ(NetDelta(*t, "veth1", NetTS), 0);
  for (const auto& v : NetMetrics(*t)) EXPECT_EQ(v.tags(), "iface=eth0");
  h.Push({rec("veth1", 180)});
  EXPECT_TRUE(NetMetrics(*h.Table()).empty()) << "back after a gap: one record, no step yet";
}

// Interfaces that come and go (a veth per container) leave the gauges with the sample that no
// longer lists them, so the families hold what the host has now; one seen once keeps its place.
TEST(NetMetrics, GaugesFollowTheInterfacesOfTheNewestSample) {
  testsupport::TempDir root;
  testsupport::ScopedHostRoot scoped(root.path());
  std::filesystem::create_directories(root.Join("proc/net"));
  config::GlobalConfig cfg;
  cfg.collector.ifaceprefix = {"eth", "veth"};
  config::SetConfig(cfg);
  common::time::FakeClock clock;
  IfStatsHistory h(&clock);
  auto members = [](prometheus::Family<prometheus::Gauge>* f) {
    std::set<std::string> out;
    for (const auto& labels : MemberLabels(*f)) out.insert(labels.at("iface"));
    return out;
  };
  const std::string line = ": 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n";
  for (int i = 0; i < 40; ++i) {
    // veth<i> lives for two samples, and veth<i+1> appears in the second of them.
    const std::string a = "veth" + std::to_string(i), b = "veth" + std::to_string(i + 1);
    testsupport::WriteFile(root.Join("proc/net/dev"), "eth0" + line + a + line);
    ASSERT_TRUE(h.UpdateIfStats(cfg.collector.ifaceprefix).ok());
    clock.Advance(std::chrono::seconds(5));
    testsupport::WriteFile(root.Join("proc/net/dev"), "eth0" + line + a + line + b + line);
    ASSERT_TRUE(h.UpdateIfStats(cfg.collector.ifaceprefix).ok());
    clock.Advance(std::chrono::seconds(5));
    NetMetrics(*h.Table());
  }
  HostGauges& g = Gauges();
  for (auto* f : {g.net_in_bytes, g.net_out_bytes, g.net_in_percent, g.net_out_percent}) {
    EXPECT_EQ(members(f), (std::set<std::string>{"eth0", "veth39"}));
  }
  testsupport::WriteFile(root.Join("proc/net/dev"), "veth99" + line);
  ASSERT_TRUE(h.UpdateIfStats(cfg.collector.ifaceprefix).ok());
  EXPECT_TRUE(NetMetrics(*h.Table()).empty()) << "veth99 has one record";
  EXPECT_TRUE(members(g.net_in_bytes).empty());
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
