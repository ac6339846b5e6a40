// Counts the heap bytes the program holds, by replacing the global operator new and delete.
// A block counts its usable size plus the allocator's 8-byte header, which is what it costs.
// The benchmark is single-threaded; the counter is not synchronised.
#pragma once

#include <cstddef>

namespace service::bench {

// Heap bytes held through operator new at this moment.
std::size_t heap_bytes_in_use();

}  // namespace service::bench
