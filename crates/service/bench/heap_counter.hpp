// Counts the heap bytes the program holds and the allocations it makes, by replacing the global
// operator new and delete. A block counts its usable size plus the allocator's 8-byte header, which
// is what it costs. Each thread keeps its own counts, of what it allocated less what it freed, so
// that the threaded rows neither race on nor share one counter; the rows that read them run on
// one thread.
#pragma once

#include <cstddef>

namespace service::bench {

// Heap bytes held through operator new at this moment, by the calling thread's count.
std::size_t heap_bytes_in_use();

// Blocks allocated through operator new by the calling thread so far.
std::size_t heap_allocations();

}  // namespace service::bench
