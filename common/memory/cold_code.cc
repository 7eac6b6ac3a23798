#include "common/memory/cold_code.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

// Defined by the code layout's linker script; absent (null) in programs linked without it.
extern "C" __attribute__((weak)) const char agent_text_startup_begin[];
// The end of the code, defined by the default linker script.
extern "C" const char etext[];

namespace common::memory {
namespace {

uintptr_t pageSize() { return static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)); }

// Both parts are private mappings the process never writes (the relocated data lies in other
// segments), so dropping them loses nothing: the next read of a dropped page takes it from the
// page cache again.
size_t drop(uintptr_t begin, uintptr_t end) {
  const uintptr_t page = pageSize();
  begin = (begin + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  if (begin >= end) return 0;
  if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) return 0;
  return end - begin;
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
