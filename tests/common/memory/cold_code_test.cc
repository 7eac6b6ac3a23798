#include "common/memory/cold_code.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

// This program is linked with the agent's code layout, whose hot list names none of its code, so
// all of its code lies in the part that DropColdCode drops. A megabyte of code that never runs
// lies there too, far from the code that does, so that what dropping does to it shows.
asm(R"(
  .pushsection .text.cold_filler, "ax", @progbits
  .globl cold_filler
  .p2align 12
cold_filler:
  .fill 1048576, 1, 0xc3
  .globl cold_filler_end
cold_filler_end:
  .popsection
)");
extern "C" const char cold_filler[];
extern "C" const char cold_filler_end[];

namespace common::memory {
namespace {

const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));

// Pages of [begin, end) mapped into this process.
size_t mappedPages(const char* begin, const char* end) {
  const auto first = reinterpret_cast<uintptr_t>(begin) / kPage;
  const auto last = (reinterpret_cast<uintptr_t>(end) + kPage - 1) / kPage;
  std::vector<uint64_t> entries(last - first);
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const ssize_t want = static_cast<ssize_t>(entries.size() * sizeof(uint64_t));
  EXPECT_EQ(pread(fd, entries.data(), want, static_cast<off_t>(first * sizeof(uint64_t))), want);
  close(fd);
  size_t n = 0;
  for (uint64_t e : entries) n += e >> 63;
  return n;
}

TEST(DropColdCode, DropsCodeThatDoesNotRunAndTheRestRunsOn) {
  for (const char* p = cold_filler; p < cold_filler_end; p += kPage) {
    (void)*reinterpret_cast<const volatile char*>(p);
  }
  const size_t fillerPages = (cold_filler_end - cold_filler) / kPage;
  ASSERT_EQ(mappedPages(cold_filler, cold_filler_end), fillerPages);

  const size_t dropped = DropColdCode();

  ASSERT_GE(dropped, fillerPages * kPage)
      << "the code layout's start-up mark is missing from this program";
  // A fault in the code next to either end maps some of the filler's edges back: the kernel maps
  // a window around a fault (64 KiB by default, tunable) and may map a large page-cache folio
  // whole, so the bound leaves room for both and still fails when nothing was dropped.
  EXPECT_LE(mappedPages(cold_filler, cold_filler_end), fillerPages / 4);
  // The code that runs next (this test's, gtest's) lies in the dropped part too.
  EXPECT_GT(DropColdCode(), 0u);
}

[[gnu::noinline]] int answer() { return 42; }

// A debugger's breakpoint or a uprobe is a private copy of a code page; dropping it would
// silently take the breakpoint out.
TEST(DropColdCode, KeepsACodePageSomeoneWrote) {
  auto* code = reinterpret_cast<volatile unsigned char*>(&answer);
  void* codePage = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&answer) & ~(kPage - 1));
  ASSERT_EQ(mprotect(codePage, kPage, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
  const unsigned char original = code[0];
  code[0] = static_cast<unsigned char>(original ^ 0xff);  // as a debugger would, before a call

  ASSERT_GT(DropColdCode(), 0u);
  const unsigned char seen = code[0];

  code[0] = original;
  ASSERT_EQ(mprotect(codePage, kPage, PROT_READ | PROT_EXEC), 0);
  EXPECT_EQ(seen, static_cast<unsigned char>(original ^ 0xff)) << "the written page was dropped";
  EXPECT_EQ(answer(), 42);
}

}  // namespace
}  // namespace common::memory
