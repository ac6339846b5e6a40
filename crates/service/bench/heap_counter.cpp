// The replaced global allocation functions behind heap_bytes_in_use().
#include "heap_counter.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

// Every replaced operator new ends in allocate() and every replaced delete in release(), which add
// and subtract the same footprint, so a block's share cancels out once the same thread frees it.
// The counts are unsigned and wrap, so the difference between two readings stays right even if a
// thread has freed more than it allocated.
thread_local std::size_t held = 0;
thread_local std::size_t allocations = 0;

std::size_t footprint(void* block) { return malloc_usable_size(block) + sizeof(std::size_t); }

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would pass for exhausted memory here.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  held += footprint(block);
  ++allocations;
  return block;
}

void release(void* block) noexcept {
  if (block != nullptr) {
    // Measured before the free, as malloc_usable_size needs a live block.
    held -= footprint(block);
    std::free(block);
  }
}

}  // namespace

std::size_t service::bench::heap_bytes_in_use() { return held; }
std::size_t service::bench::heap_allocations() { return allocations; }

// NOLINTBEGIN(misc-new-delete-overloads): the sized and unsized forms all share release().
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { release(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { release(block); }
// NOLINTEND(misc-new-delete-overloads)
