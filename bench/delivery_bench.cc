// Delivery figures, end to end on loopback:
//   build/release/bench/delivery_bench
// - values/s from AddData to the test service's acknowledgement (package.size 1000), at log
//   level INFO and WARN, with drops and the process CPU used;
// - spool write and re-send throughput with the random pauses injected as zero;
// - what the write-ahead journal costs: a collection cycle's values added and flushed in one
//   write, settled as batches are acknowledged;
// - memory per queued value.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/cache/journal.h"
#include "agent/cache/queue.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "message/proto3/orvex3/json.h"
#include "tools/transfer_sink/sink.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

long rssKb() {
  auto s = common::file::ToString("/proc/self/status");
  if (!s.ok()) return 0;
  size_t at = s->find("VmRSS:");
  return at == std::string::npos ? 0 : std::atol(s->c_str() + at + 6);
}

agent::cache::MetricValue value(int64_t i) {
  agent::cache::MetricValue v;
  v.set_metric("sys.host.disk.io.read_bytes");
  v.set_endpoint("127.0.0.2");
  v.set_tags("device=/dev/vda1,mount=/");
  v.set_value(static_cast<double>(i));
  v.set_timestamp(1765800000);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  return v;
}

void throughput(const std::string& level, const std::string& tmp) {
  constexpr int64_t kValues = 1000000;
  brantle::log::InitLogger(tmp + "/log-" + level, "bench_", ".log", 50, level);
  tools::transfer_sink::Options so;
  so.keepRequests = false;
  auto* sink = new tools::transfer_sink::TransferSink(so);
  sink->Start();
  // A service in another process (DELIVERY_BENCH_SINK=host:port, a transfer-sink) keeps its
  // CPU out of this process's figure; acknowledgements are then counted on this side.
  const char* external = std::getenv("DELIVERY_BENCH_SINK");
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) {
    c.transfer.addr = external ? external : sink->Address();
  });
  // DELIVERY_BENCH_NO_JOURNAL=1 measures the same pipeline with spooling, and so the journal,
  // off: the journal's share on this machine, whatever else runs on it.
  const bool journal = std::getenv("DELIVERY_BENCH_NO_JOURNAL") == nullptr;
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.resend.enabled = journal; });
  auto& acked = agent::grpc::TransferStatistics().TransferSuccessNum;
  int64_t acked0 = acked.load();
  auto* zero = new common::random::FakeRandom({0});
  auto* spool = new agent::cache::Spool({nullptr, zero});
  // Room for every value: the figure is the pipeline's, not the drop rule's.
  auto* queue = new agent::cache::ReceiveData(kValues + 1, {nullptr, zero, spool});
  queue->StoreMetricValue(kValues + 1);
  queue->PackageDataTimer(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  for (int64_t i = 0; i < kValues; ++i) queue->AddData(value(i));
  auto waitAcked = [&](int64_t n) {
    if (!external) return sink->WaitForValues(n, std::chrono::seconds(120));
    auto until = Clock::now() + std::chrono::seconds(120);
    while (acked.load() - acked0 < n && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return acked.load() - acked0 >= n;
  };
  // The rate is taken when all but the last batch are acknowledged: the last, partial batch
  // waits for the next timer tick, which says nothing about throughput.
  bool ok = waitAcked(kValues - 1000);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ok = ok && waitAcked(kValues);
  double cpu = cpuSeconds() - cpu0;
  std::printf(
      "AddData to ack, log %-5s, journal %s: %lld values in %.2f s = %.0f values/s, dropped "
      "%lld, process CPU %.2f s (%.2f us/value)%s\n",
      level.c_str(), journal ? "on" : "off", static_cast<long long>(kValues), secs,
      (kValues - 1000) / secs, static_cast<long long>(queue->Statistics().Dropped.load()), cpu,
      cpu / kValues * 1e6, ok ? "" : " INCOMPLETE");
  std::printf("  (%s)\n", external ? "service in another process: the CPU is the agent side only"
                                   : "service in this process: its CPU is included");
  sink->Stop();
}

void spoolFigures(const std::string& tmp) {
  brantle::log::InitLogger(tmp + "/log-spool", "bench_", ".log", 50, "WARN");
  constexpr int64_t kValues = 200000;
  common::time::FakeClock clock(common::time::Clock::TimePoint(std::chrono::seconds(1600000000)));
  common::random::FakeRandom zero({0});
  agent::cache::Spool spool({&clock, &zero});
  std::string dir = tmp + "/spool";
  agent::cache::MetricValues batch;
  for (int i = 0; i < 1000; ++i) *batch.Add() = value(i);
  auto t0 = Clock::now();
  for (int64_t n = 0; n < kValues; n += 1000)
    (void)spool.At(dir).StoreOrDrop(batch, agent::cache::SpoolSettings::Current());
  double w = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("spool write: %.0f values/s\n", kValues / w);

  tools::transfer_sink::TransferSink sink;
  sink.Start();
  agent::config::UpdateConfig(
      [&](agent::config::GlobalConfig& c) { c.transfer.addr = sink.Address(); });
  clock.Advance(std::chrono::seconds(120));
  t0 = Clock::now();
  spool.At(dir).ScanOnce(agent::cache::SpoolSettings::Current());
  double r = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "spool re-send (pauses as zero): %lld values acknowledged, %.0f values/s; with the "
      "designed pauses (0..32 s after every 1000, mean 16 s) about %.0f values/s\n",
      static_cast<long long>(sink.ValuesReceived()), sink.ValuesReceived() / r, 1000.0 / 16.0);
  sink.Stop();
}

void journalFigures(const std::string& tmp) {
  brantle::log::InitLogger(tmp + "/log-journal", "bench_", ".log", 50, "WARN");
  agent::cache::Spool spool;
  agent::cache::Journal journal;
  std::filesystem::create_directories(tmp + "/journal");
  journal.Init(&spool, &common::time::SystemClock(), tmp + "/journal", agent::cache::kJournalName);
  // One collection cycle of a busy host (100 values) per flush; its batch is settled after
  // every 10 cycles, as a package.frequency tick would.
  std::string line;
  message::proto3::orvex3::AppendJson(value(1), line);
  line.push_back('\n');
  constexpr int kCycles = 5000, kPerCycle = 100;
  uint64_t seq = 0;
  auto t0 = Clock::now();
  for (int c = 0; c < kCycles; ++c) {
    for (int i = 0; i < kPerCycle; ++i) journal.Add(++seq, line);
    journal.Flush();
    if (c % 10 == 9) journal.SettleThrough(seq);
  }
  double a = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "journal: a cycle of %d values added and flushed in %.1f us (%.0f values/s), settled "
      "every 10 cycles\n",
      kPerCycle, a / kCycles * 1e6, kCycles * kPerCycle / a);
}

void memoryPerValue() {
  constexpr int64_t kValues = 500000;
  long before = rssKb();
  auto* q = new agent::cache::BoundedQueue(kValues);
  for (int64_t i = 0; i < kValues; ++i) q->Put(value(i));
  long after = rssKb();
  std::printf("memory per queued value: %.0f bytes (RSS +%ld KiB for %lld values)\n",
              (after - before) * 1024.0 / kValues, after - before, static_cast<long long>(kValues));
}

}  // namespace

int main() {
  std::string tmp = (std::filesystem::temp_directory_path() / "agent-delivery-bench").string();
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  agent::config::GlobalConfig cfg;
  cfg.ip = "127.0.0.2";
  cfg.transfer.timeout = 10;
  cfg.package.size = 1000;
  cfg.package.queuelen = 100000;
  cfg.resend.enabled = true;
  cfg.resend.splittime = 60;
  cfg.resend.retentiontime = 3600;
  cfg.resend.datadir = tmp + "/spool";
  agent::config::SetConfig(cfg);
  memoryPerValue();
  spoolFigures(tmp);
  journalFigures(tmp);
  throughput("WARN", tmp);
  throughput("INFO", tmp);
  std::fflush(stdout);
  std::_Exit(0);  // the queue threads run on
}
