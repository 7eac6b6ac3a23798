// Drops this process's mappings of the parts of its program that do not run in steady state.
//
// The kernel maps code around each page it faults in, so whatever ran once (start-up, the
// set-up of the first gRPC channel) stays resident with its neighbours for the life of the
// process. The agent's code layout (agent/text_layout.ld) puts the code that runs every minute
// first and marks where the rest begins. Dropping the mappings from there to the end of the
// code, and of the symbol tables and relocations that only the dynamic linker reads, returns
// those pages to the page cache; what runs again is simply faulted back in.
#pragma once

#include <cstddef>

namespace common::memory {

// Bytes of address range dropped; 0 when the program was linked without the layout.
size_t DropColdCode();

}  // namespace common::memory
