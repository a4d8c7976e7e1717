// POSIX half of backend.hpp's system heap: the C library's malloc family.
// Blocks with alignment beyond the natural 16 bytes come from posix_memalign,
// whose blocks `free` also takes, so release needs no bookkeeping.

#include "backend.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kiln_base::allocator {
namespace {

// The C library may answer a request for 0 bytes with null, which the
// program would read as exhaustion; a 1-byte block keeps 0 an ordinary size.
std::size_t at_least_one(std::size_t size) noexcept { return size == 0 ? 1 : size; }

void* aligned_block(std::size_t size, std::size_t alignment) noexcept {
  void* block = nullptr;
  if (::posix_memalign(&block, alignment, at_least_one(size)) != 0) return nullptr;
  return block;
}

void* system_allocate(std::size_t size, std::size_t alignment) noexcept {
  if (alignment <= kNaturalAlignment) return std::malloc(at_least_one(size));
  return aligned_block(size, alignment);
}

void system_release(void* block, std::size_t /*size*/, std::size_t /*alignment*/) noexcept {
  std::free(block);
}

void* system_allocate_zeroed(std::size_t size, std::size_t alignment) noexcept {
  if (alignment <= kNaturalAlignment) return std::calloc(1, at_least_one(size));
  void* block = aligned_block(size, alignment);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void* system_reallocate(void* block, std::size_t old_size, std::size_t alignment,
                        std::size_t new_size) noexcept {
  if (alignment <= kNaturalAlignment) return std::realloc(block, at_least_one(new_size));
  // realloc keeps only the natural alignment, so an over-aligned block moves
  // by hand; the old block stays untouched unless the new one exists.
  void* moved = aligned_block(new_size, alignment);
  if (moved == nullptr) return nullptr;
  if (block != nullptr) {
    std::memcpy(moved, block, std::min(old_size, new_size));
    std::free(block);
  }
  return moved;
}

}  // namespace

const Backend& system_heap() noexcept {
  return kHeapRecord<system_allocate, system_release, system_allocate_zeroed, system_reallocate>;
}

}  // namespace kiln_base::allocator
