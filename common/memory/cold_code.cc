#include "common/memory/cold_code.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

// Defined by the code layout's linker script; absent (null) in programs linked without it.
extern "C" __attribute__((weak)) const char agent_text_startup_begin[];
// The end of the code, defined by the default linker script.
extern "C" const char etext[];

namespace common::memory {
namespace {

uintptr_t pageSize() { return static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)); }

size_t dropRun(uintptr_t begin, uintptr_t end) {
  if (begin >= end) return 0;
  if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) return 0;
  return end - begin;
}

// Both parts are private mappings the process itself never writes (the relocated data lies in
// other segments), so a dropped page is read again from the page cache when next used. A page
// someone else wrote (a debugger's breakpoint, a uprobe) is a private copy that dropping would
// lose: /proc/self/pagemap shows such pages as present and not file-backed, and they stay.
size_t drop(uintptr_t begin, uintptr_t end) {
  const uintptr_t page = pageSize();
  begin = (begin + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  if (begin >= end) return 0;
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  constexpr uint64_t kPresent = 1ULL << 63, kFilePage = 1ULL << 61;
  size_t dropped = 0;
  uintptr_t run = begin;  // start of the pages that may go, up to a
  uint64_t entries[512];
  for (uintptr_t a = begin; a < end;) {
    const size_t n = std::min<size_t>(std::size(entries), (end - a) / page);
    const ssize_t got = pread(fd, entries, n * sizeof(uint64_t),
                              static_cast<off_t>(a / page * sizeof(uint64_t)));
    if (got != static_cast<ssize_t>(n * sizeof(uint64_t))) {
      end = a;  // unreadable: keep the rest
      break;
    }
    for (size_t i = 0; i < n; ++i, a += page) {
      if ((entries[i] & kPresent) && !(entries[i] & kFilePage)) {
        dropped += dropRun(run, a);
        run = a + page;
      }
    }
  }
  close(fd);
  return dropped + dropRun(run, end);
}

// The program's first segment: its headers, symbol tables and relocations, read-only and read
// by the dynamic linker (at start and at each first call of a library function).
int findHeaderSegment(dl_phdr_info* info, size_t, void* out) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_offset == 0 && ph.p_flags == PF_R) {
      auto* range = static_cast<uintptr_t*>(out);
      range[0] = info->dlpi_addr + ph.p_vaddr;
      range[1] = range[0] + ph.p_filesz;
    }
  }
  return 1;  // the program comes first; the libraries are not ours to drop
}

}  // namespace

size_t DropColdCode() {
  if (agent_text_startup_begin == nullptr) return 0;
  size_t dropped = drop(reinterpret_cast<uintptr_t>(agent_text_startup_begin),
                        reinterpret_cast<uintptr_t>(etext));
  uintptr_t headers[2] = {0, 0};
  dl_iterate_phdr(findHeaderSegment, headers);
  // Partial pages at either end stay: the first segment may share its last page with the code.
  dropped += drop(headers[0], headers[1]);
  return dropped;
}

}  // namespace common::memory
