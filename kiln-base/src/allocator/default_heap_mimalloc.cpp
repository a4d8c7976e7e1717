// The default heap of backend.hpp: mimalloc, a general-purpose allocator with
// per-thread caches that sets itself up on first use in the process and in
// each thread. It runs with its default options and large OS pages off.
//
// Debian's libmimalloc also exports malloc and free; allocator.cmake makes
// the C library come first in the link so that those stay the C library's.

#include "backend.hpp"
#include "default_heap_fast_mimalloc.hpp"

#include <mimalloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kiln_base::allocator {

namespace {

bool is_aligned(const void* block, std::size_t alignment) noexcept {
  return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

// mimalloc 2.0.9, as Debian 12 ships it, sometimes answers mi_malloc_aligned
// with a block off alignment from its small-block fast path (seen for blocks
// of 256 to 1024 bytes aligned to 256 or 512). Its zeroing variant takes the
// general path and gets it right, so a wrong block is handed back and the
// request is served zeroed instead. Kept out of line, so that the plain
// paths that call it need no stack frame and end in a jump to mimalloc.
[[gnu::noinline, gnu::cold]] void* aligned_block(std::size_t size, std::size_t alignment,
                                                 bool zeroed) noexcept {
  if (!zeroed) {
    void* block = mi_malloc_aligned(size, alignment);
    if (block == nullptr || is_aligned(block, alignment)) return block;
    mi_free(block);
  }
  void* block = mi_zalloc_aligned(size, alignment);
  if (block == nullptr || is_aligned(block, alignment)) return block;
  mi_free(block);
  return nullptr;
}

}  // namespace

namespace default_heap_fast {

void* aligned_allocate(std::size_t size, std::size_t alignment) noexcept {
  return aligned_block(size, alignment, /*zeroed=*/false);
}

void* aligned_allocate_zeroed(std::size_t size, std::size_t alignment) noexcept {
  return aligned_block(size, alignment, /*zeroed=*/true);
}

// mi_realloc_aligned allocates through the same fast path, so an aligned
// block moves by hand; mimalloc knows the old block's usable size.
void* aligned_reallocate(void* block, std::size_t alignment, std::size_t new_size) noexcept {
  if (block == nullptr) return aligned_block(new_size, alignment, /*zeroed=*/false);
  const std::size_t usable = mi_usable_size(block);
  if (new_size <= usable && new_size >= usable / 2) return block;
  void* moved = aligned_block(new_size, alignment, /*zeroed=*/false);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(usable, new_size));
  mi_free(block);
  return moved;
}

}  // namespace default_heap_fast

// The heap's record serves by the same rule as the entry points' fast path.
void* default_heap_allocate(std::size_t size, std::size_t alignment) noexcept {
  return default_heap_fast::allocate(size, alignment);
}

void default_heap_release(void* block, std::size_t size, std::size_t alignment) noexcept {
  default_heap_fast::release(block, size, alignment);
}

void* default_heap_allocate_zeroed(std::size_t size, std::size_t alignment) noexcept {
  return default_heap_fast::allocate_zeroed(size, alignment);
}

void* default_heap_reallocate(void* block, std::size_t old_size, std::size_t alignment,
                              std::size_t new_size) noexcept {
  return default_heap_fast::reallocate(block, old_size, alignment, new_size);
}

const Backend& default_heap() noexcept {
  return kHeapRecord<default_heap_allocate, default_heap_release, default_heap_allocate_zeroed,
                     default_heap_reallocate>;
}

void configure_default_heap() noexcept {
  // Off is mimalloc's default too; saying so here keeps a MIMALLOC_LARGE_OS_PAGES
  // setting in the environment from changing how this program uses memory.
  mi_option_disable(mi_option_large_os_pages);
  // One memory node: mimalloc then does not probe the system's nodes (a file
  // look-up at its first allocation). Spreading a short-lived command's few
  // blocks over nodes gains nothing.
  mi_option_set(mi_option_use_numa_nodes, 1);
}

}  // namespace kiln_base::allocator
