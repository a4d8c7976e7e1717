#pragma once
// The default heap's one rule for which requests mimalloc's plain functions
// serve, inlined into the entry points and used by the heap's own record
// (default_heap_mimalloc.cpp); the rest take the out-of-line aligned paths.

#include <mimalloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "backend.hpp"

namespace kiln_base::allocator::default_heap_fast {

// The requests mimalloc's plain functions cannot align (alignments above
// 16 bytes, sizes that cannot be rounded), served out of line by
// default_heap_mimalloc.cpp.
void* aligned_allocate(std::size_t size, std::size_t alignment) noexcept;
void* aligned_allocate_zeroed(std::size_t size, std::size_t alignment) noexcept;
void* aligned_reallocate(void* block, std::size_t alignment, std::size_t new_size) noexcept;

// mimalloc's plain functions are its fastest paths, but they align a block
// only as far as its size class needs: 8 bytes for the classes of 8, 24, 40
// and 56 bytes, 16 for every class that is a multiple of 16. So a request
// aligned to at most 8 goes to them as it is, and one aligned to 9 to 16 in
// whole 16-byte units (below).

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
  if (alignment <= 8) [[likely]]
    return mi_malloc(size);
  if (const std::size_t units = whole_units(size, alignment)) [[likely]]
    return mi_malloc(units);
  return aligned_allocate(size, alignment);
}

inline void release(void* block, std::size_t /*size*/, std::size_t /*alignment*/) noexcept { mi_free(block); }

inline void* allocate_zeroed(std::size_t size, std::size_t alignment) noexcept {
  if (alignment <= 8) [[likely]]
    return mi_zalloc(size);
  if (const std::size_t units = whole_units(size, alignment)) [[likely]]
    return mi_zalloc(units);
  return aligned_allocate_zeroed(size, alignment);
}

// A block kept in place keeps its alignment; a moved one gets a size class
// of whole units as above.
inline void* reallocate(void* block, std::size_t /*old_size*/, std::size_t alignment,
                        std::size_t new_size) noexcept {
  if (alignment <= 8) [[likely]]
    return mi_realloc(block, new_size);
  if (const std::size_t units = whole_units(new_size, alignment)) [[likely]] {
    return mi_realloc(block, units);
  }
  return aligned_reallocate(block, alignment, new_size);
}

}  // namespace kiln_base::allocator::default_heap_fast
