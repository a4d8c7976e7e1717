#pragma once
// The entry points' fast path into the default heap in sanitizer builds,
// where that heap is the system heap: the functions of
// default_heap_sanitized.cpp, called by name.

#include "backend.hpp"

namespace kiln_base::allocator::default_heap_fast {

inline void* allocate(std::size_t size, std::size_t alignment) noexcept {
  return default_heap_allocate(size, alignment);
}

inline void release(void* block, std::size_t size, std::size_t alignment) noexcept {
  default_heap_release(block, size, alignment);
}

inline void* allocate_zeroed(std::size_t size, std::size_t alignment) noexcept {
  return default_heap_allocate_zeroed(size, alignment);
}

inline void* reallocate(void* block, std::size_t old_size, std::size_t alignment,
                        std::size_t new_size) noexcept {
  return default_heap_reallocate(block, old_size, alignment, new_size);
}

}  // namespace kiln_base::allocator::default_heap_fast
