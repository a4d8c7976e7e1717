#pragma once
// The entry points' fast path into the default heap when it is mimalloc:
// requests that mimalloc's plain functions align well enough go straight to
// them, inlined into the entry point; the rest take the out-of-line
// functions of default_heap_mimalloc.cpp.

#include <mimalloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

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

// The size to ask mimalloc's plain functions for a request aligned to 9 to
// 16 bytes: whole 16-byte units, so that the size class is one of those that
// align to 16. Most requests are of that kind (operator new aligns to 16, and
// a string asks for its length plus one); above 64 bytes every size class is
// whole units anyway, so the rounding costs memory only below, 8 bytes at
// most. Zero, leaving the request to the aligned functions, when the
// alignment is larger or the rounded size would overflow.
inline std::size_t whole_units(std::size_t size, std::size_t alignment) noexcept {
  constexpr std::size_t kLargestRounded = PTRDIFF_MAX - kNaturalAlignment;
  if (alignment > kNaturalAlignment || size > kLargestRounded) return 0;
  return (std::max<std::size_t>(size, 1) + kNaturalAlignment - 1) & ~(kNaturalAlignment - 1);
}

inline void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (alignment <= 8) [[likely]] return mi_malloc(size);
  if (const std::size_t units = whole_units(size, alignment)) [[likely]] return mi_malloc(units);
  return default_heap_allocate(size, alignment);
}

inline void release(void* block, std::size_t /*size*/, std::size_t /*alignment*/) noexcept { mi_free(block); }

inline void* allocate_zeroed(std::size_t size, std::size_t alignment) noexcept {
  if (alignment <= 8) [[likely]] return mi_zalloc(size);
  if (const std::size_t units = whole_units(size, alignment)) [[likely]] return mi_zalloc(units);
  return default_heap_allocate_zeroed(size, alignment);
}

// A block kept in place keeps its alignment; a moved one gets a size class
// of whole units as above.
inline void* reallocate(void* block, std::size_t old_size, std::size_t alignment,
                        std::size_t new_size) noexcept {
  if (alignment <= 8) [[likely]] return mi_realloc(block, new_size);
  if (const std::size_t units = whole_units(new_size, alignment)) [[likely]] {
    return mi_realloc(block, units);
  }
  return default_heap_reallocate(block, old_size, alignment, new_size);
}

}  // namespace kiln_base::allocator::default_heap_fast
