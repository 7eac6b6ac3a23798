#include "common/memory/cold_code.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// This program is linked with the agent's code layout, whose hot list names none of its code, so
// all of its code lies in the part that DropColdCode drops.
extern "C" const char __ehdr_start[];
extern "C" const char etext[];

namespace common::memory {
namespace {

// Resident KiB of this program's read-only mappings (headers, code, constants).
long readOnlyRssKiB() {
  std::ifstream smaps("/proc/self/smaps");
  const std::string self = [] {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }();
  long kib = 0;
  bool readOnly = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream in(line);
    std::string first, second;  // "<range> <perms> ..." or "<Field>: <value> kB"
    in >> first >> second;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string offset, dev, inode, path;
      in >> offset >> dev >> inode >> path;
      readOnly = second.find('w') == std::string::npos && path == self;
    } else if (readOnly && first == "Rss:") {
      kib += std::stol(second);
    }
  }
  return kib;
}

TEST(DropColdCode, DropsTheCodeMappingsAndTheCodeRunsOn) {
  // Map every page from the headers to the end of the code in, so that what is dropped shows.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (auto a = reinterpret_cast<uintptr_t>(__ehdr_start); a < reinterpret_cast<uintptr_t>(etext);
       a += page) {
    (void)*reinterpret_cast<const volatile char*>(a);
  }
  const long before = readOnlyRssKiB();

  const size_t dropped = DropColdCode();
  const long after = readOnlyRssKiB();  // runs, and maps back in, dropped code

  ASSERT_GT(dropped, 0u) << "the code layout's start-up mark is missing from this program";
  EXPECT_LT(after, before - static_cast<long>(dropped / 1024 / 2))
      << "before " << before << " KiB, dropped " << dropped / 1024 << " KiB";
  // Dropping twice is as harmless as once.
  EXPECT_EQ(DropColdCode(), dropped);
}

}  // namespace
}  // namespace common::memory
