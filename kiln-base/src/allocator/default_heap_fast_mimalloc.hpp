#pragma once
// The entry points' fast path into the default heap when it is mimalloc:
// requests that mimalloc's plain functions align well enough go straight to
// them, inlined into the entry point; the rest take the out-of-line
// functions of default_heap_mimalloc.cpp.

#include <mimalloc.h>

#include "backend.hpp"

namespace kiln_base::allocator::default_heap_fast {

// mimalloc's plain functions are its fastest paths, but they align a block
// only as far as its size class needs: 8 bytes for the classes of 8, 24, 40
// and 56 bytes, 16 for every class that is a multiple of 16. They serve a
// request only when that is enough; the aligned functions serve the rest.
// Computed without branches: the entry points run this on every allocation,
// and one predictable test is cheaper than four.
inline bool plain_is_aligned(std::size_t size, std::size_t alignment) noexcept {
  const bool eight = alignment <= 8;
  const bool whole_units = (alignment <= kNaturalAlignment) & (size % kNaturalAlignment == 0) & (size != 0);
  return eight | whole_units;
}

inline void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (plain_is_aligned(size, alignment)) [[likely]] return mi_malloc(size);
  return default_heap_allocate(size, alignment);
}

inline void release(void* block, std::size_t /*size*/, std::size_t /*alignment*/) noexcept { mi_free(block); }

inline void* allocate_zeroed(std::size_t size, std::size_t alignment) noexcept {
  if (plain_is_aligned(size, alignment)) [[likely]] return mi_zalloc(size);
  return default_heap_allocate_zeroed(size, alignment);
}

inline void* reallocate(void* block, std::size_t old_size, std::size_t alignment,
                        std::size_t new_size) noexcept {
  if (plain_is_aligned(new_size, alignment)) [[likely]] return mi_realloc(block, new_size);
  return default_heap_reallocate(block, old_size, alignment, new_size);
}

}  // namespace kiln_base::allocator::default_heap_fast
