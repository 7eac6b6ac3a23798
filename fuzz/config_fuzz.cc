// The configuration file: read and decoded as at start-up and on /api/reload, then shown as
// /api/config shows it. What /api/config shows must load again into the same configuration.
#include <cstdio>
#include <cstdlib>

#include "agent/config/config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog("config_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile file;
  auto cfg = agent::config::ReadConfigFile(file.Set(fuzz::Text(data, size)));
  fuzz::TrimLog();
  if (!cfg.ok()) return 0;
  std::string shown = agent::config::ConfigJson(*cfg);
  auto again = agent::config::ParseConfig(shown);
  if (!again.ok()) {
    std::fprintf(stderr, "/api/config answer does not load: %s\n%s\n",
                 std::string(again.status().message()).c_str(), shown.c_str());
    std::abort();
  }
  std::string shownAgain = agent::config::ConfigJson(*again);
  if (shownAgain != shown) {
    std::fprintf(stderr, "configuration changed on the way through /api/config:\n%s\n%s\n",
                 shown.c_str(), shownAgain.c_str());
    std::abort();
  }
  return 0;
}
