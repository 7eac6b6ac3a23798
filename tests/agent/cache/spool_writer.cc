// A test helper: appends batches of ten values to the spool directory given, numbered from the
// start value given, until it has written the count given or is killed.
//   spool_writer DIR START COUNT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "brantle/log/log.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string dir = argv[1];
  long long start = std::atoll(argv[2]);
  long long count = std::atoll(argv[3]);
  agent::config::GlobalConfig cfg;
  cfg.resend.splittime = 3600;
  cfg.resend.retentiontime = 7200;
  agent::config::SetConfig(cfg);
  brantle::log::InitLogger(dir + "-log", "w_", ".log", 50, "ERROR");
  agent::cache::Spool spool;
  for (long long i = 0; i < count; i += 10) {
    agent::cache::MetricValues batch;
    for (long long j = i; j < i + 10 && j < count; ++j) {
      auto* v = batch.Add();
      v->set_metric("sys.host.spool.test");
      v->set_endpoint("127.0.0.2");
      v->set_value(static_cast<double>(start + j));
      v->set_timestamp(1600000000);
    }
    (void)spool.At(dir).StoreOrDrop(batch,
                                    agent::cache::SpoolSettings::Current());  // a failure is logged
    if (i % 1000 == 0) {
      std::printf("%lld\n", i);
      std::fflush(stdout);
    }
  }
  return 0;
}
