// The default heap of backend.hpp in builds with a sanitizer: the system heap,
// which the sanitizer's runtime replaces with its own. AddressSanitizer can
// only check blocks it hands out, LeakSanitizer only scans its own blocks for
// pointers, and ThreadSanitizer cannot see mimalloc's internal hand-offs
// between threads; serving the default heap from mimalloc would blind all
// three. Selection, tracking and the entry points run unchanged.

#include "backend.hpp"

namespace kiln_base::allocator {

const Backend& default_heap() noexcept { return system_heap(); }

void* default_heap_allocate(std::size_t size, std::size_t alignment) noexcept {
  return system_heap().allocate(size, alignment);
}

void default_heap_release(void* block, std::size_t size, std::size_t alignment) noexcept {
  system_heap().release(block, size, alignment);
}

void* default_heap_allocate_zeroed(std::size_t size, std::size_t alignment) noexcept {
  return system_heap().allocate_zeroed(size, alignment);
}

void* default_heap_reallocate(void* block, std::size_t old_size, std::size_t alignment,
                              std::size_t new_size) noexcept {
  return system_heap().reallocate(block, old_size, alignment, new_size);
}

void configure_default_heap() noexcept {}

}  // namespace kiln_base::allocator
