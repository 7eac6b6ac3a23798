// Peak memory of decoding one /api/update body into numeric values, beyond the body itself:
// for a refused body `[1,1,…]` and an accepted one (values of about 90 bytes), each of 20 MiB
// and 127 MiB, each in a child process of its own (peak resident set after the body was built,
// minus the resident set before decoding). The agent-level figure is bench/body_memory.sh.
//   build/release/bench/decode_memory
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "common/json/json.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "message/proto3/orvex3/json.h"

namespace {

namespace pj = message::proto3::orvex3;

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return 0;
}

std::string refused(size_t size) {
  std::string s = "[";
  while (s.size() + 2 < size) s += "1,";
  return s + "1]";
}

std::string accepted(size_t size) {
  const std::string one =
      R"({"metric":"bench.body.value","endpoint":"127.0.0.2","tags":"n=1","value":1.5,)"
      R"("timestamp":)" +
      std::to_string(std::time(nullptr)) + R"(,"step":60})";
  std::string s = "[" + one;
  while (s.size() + one.size() + 2 < size) s += "," + one;
  return s + "]";
}

void measure(const char* name, std::string (*make)(size_t), size_t mib) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string body = make(mib << 20);
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM from here on
    const long before = statusKiB("VmRSS:");
    google::protobuf::RepeatedPtrField<pj::MetricValue> values;
    auto r = common::json::DecodeValue(body, values, {.firstValueOnly = true});
    const long peak = statusKiB("VmHWM:");
    std::printf(
        "%-8s %4zu MiB: %s, %d values kept; peak %ld KiB beyond the body (%.2fx its size)\n", name,
        mib, r.ok() ? "accepted" : "refused", values.size(), peak - before,
        static_cast<double>(peak - before) / static_cast<double>(body.size() / 1024));
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  for (size_t mib : {size_t{20}, size_t{127}}) {
    measure("[1,1,…]", refused, mib);
    measure("values", accepted, mib);
  }
}
