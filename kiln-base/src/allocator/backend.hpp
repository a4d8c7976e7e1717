#pragma once
// The heaps behind the allocator's entry points. A heap is a stateless record
// of four functions in a fixed order; the entry points pick one at selection
// and call through it from then on.
//
// system_heap_posix.cpp and system_heap_win.cpp define `system_heap`;
// default_heap_mimalloc.cpp defines `default_heap`, except in sanitizer
// builds, where default_heap_sanitized.cpp hands out the system heap instead.

#include <cstddef>

namespace kiln_base::allocator {

struct Backend {
  // Null on failure.
  void* (*allocate)(std::size_t size, std::size_t alignment) noexcept;
  // `size` may be 0 (unknown); null blocks are ignored.
  void (*release)(void* block, std::size_t size, std::size_t alignment) noexcept;
  // Null on failure.
  void* (*allocate_zeroed)(std::size_t size, std::size_t alignment) noexcept;
  // Null on failure, with `block` untouched. A null `block` allocates.
  void* (*reallocate)(void* block, std::size_t old_size, std::size_t alignment,
                      std::size_t new_size) noexcept;
};

// The record of the heap made of these four functions, with static storage.
template <auto kAllocate, auto kRelease, auto kAllocateZeroed, auto kReallocate>
inline constexpr Backend kHeapRecord{
    .allocate = kAllocate,
    .release = kRelease,
    .allocate_zeroed = kAllocateZeroed,
    .reallocate = kReallocate,
};

// The alignment the C library heap gives every block without being asked;
// beyond it each heap takes its aligned path. mimalloc gives it only to
// blocks whose size is a multiple of it (see default_heap_mimalloc.cpp).
inline constexpr std::size_t kNaturalAlignment = 16;

// The four functions of the default heap, under names of their own: the
// entry points test the chosen heap's function against them and, when it is
// one of them, call it directly. Calls through a record are indirect, and an
// indirect branch costs a short allocation a good part of its time; the
// direct call runs the same function. In sanitizer builds they serve the
// default heap's record, which is the system heap's, and no test matches.
void* default_heap_allocate(std::size_t size, std::size_t alignment) noexcept;
void default_heap_release(void* block, std::size_t size, std::size_t alignment) noexcept;
void* default_heap_allocate_zeroed(std::size_t size, std::size_t alignment) noexcept;
void* default_heap_reallocate(void* block, std::size_t old_size, std::size_t alignment,
                              std::size_t new_size) noexcept;

// Neither function allocates; both return a record with static storage.
[[nodiscard]] const Backend& system_heap() noexcept;
[[nodiscard]] const Backend& default_heap() noexcept;

// Called once at selection when the default heap is chosen, before its first
// use; applies the heap's fixed configuration. Must not allocate.
void configure_default_heap() noexcept;

}  // namespace kiln_base::allocator
