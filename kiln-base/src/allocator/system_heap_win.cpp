// Windows half of backend.hpp's system heap: the process heap through
// HeapAlloc, HeapReAlloc and HeapFree. The heap aligns every block to 16
// bytes; a block that needs more is carved out of a larger one, with the
// address of that larger block kept in the pointer-sized slot just before
// the aligned block, where release finds it.

#include "backend.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kiln_base::allocator {
namespace {

// A request for 0 bytes still gets a block of its own.
std::size_t at_least_one(std::size_t size) noexcept { return size == 0 ? 1 : size; }

HANDLE heap() noexcept { return ::GetProcessHeap(); }

void* aligned_block(std::size_t size, std::size_t alignment, DWORD flags) noexcept {
  // Room for the block, for moving it up to the alignment, and for the slot.
  const std::size_t extra = alignment - 1 + sizeof(void*);
  if (size > SIZE_MAX - extra) return nullptr;
  void* base = ::HeapAlloc(heap(), flags, at_least_one(size) + extra);
  if (base == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(base) + sizeof(void*);
  const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &base, sizeof base);
  return reinterpret_cast<void*>(aligned);
}

void* base_of(void* block) noexcept {
  void* base = nullptr;
  std::memcpy(&base, static_cast<std::byte*>(block) - sizeof(void*), sizeof base);
  return base;
}

void* system_allocate(std::size_t size, std::size_t alignment) noexcept {
  if (alignment <= kNaturalAlignment) return ::HeapAlloc(heap(), 0, at_least_one(size));
  return aligned_block(size, alignment, 0);
}

void system_release(void* block, std::size_t /*size*/, std::size_t alignment) noexcept {
  if (block == nullptr) return;
  ::HeapFree(heap(), 0, alignment <= kNaturalAlignment ? block : base_of(block));
}

void* system_allocate_zeroed(std::size_t size, std::size_t alignment) noexcept {
  if (alignment <= kNaturalAlignment) return ::HeapAlloc(heap(), HEAP_ZERO_MEMORY, at_least_one(size));
  return aligned_block(size, alignment, HEAP_ZERO_MEMORY);
}

void* system_reallocate(void* block, std::size_t old_size, std::size_t alignment,
                        std::size_t new_size) noexcept {
  if (block == nullptr) return system_allocate(new_size, alignment);
  // HeapReAlloc leaves the block as it was when it fails.
  if (alignment <= kNaturalAlignment) return ::HeapReAlloc(heap(), 0, block, at_least_one(new_size));
  // The offset of an over-aligned block within its base block would change
  // if the heap moved it, so it moves by hand; the old block stays untouched
  // unless the new one exists.
  void* moved = aligned_block(new_size, alignment, 0);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(old_size, new_size));
  system_release(block, old_size, alignment);
  return moved;
}

}  // namespace

const Backend& system_heap() noexcept {
  return kHeapRecord<system_allocate, system_release, system_allocate_zeroed, system_reallocate>;
}

}  // namespace kiln_base::allocator
