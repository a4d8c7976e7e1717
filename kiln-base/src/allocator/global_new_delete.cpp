// Replaces every form of the global operator new and operator delete, so that
// all C++ allocations of the program go through the allocator's entry points
// with the size and alignment the compiler knows. An object file of the
// kiln_allocator target; linking it into an executable is what installs it.

#include <cstddef>
#include <new>

#include "kiln_base/allocator.hpp"

namespace {

constexpr std::size_t kDefaultNewAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// The standard contract of the throwing forms: on exhaustion, call the
// installed new-handler and try again; without one, throw std::bad_alloc.
void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (void* block = kiln_base::allocate(size, alignment)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// The nothrow forms also run the new-handler, which may itself throw.
void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate_or_throw(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::size_t alignment_of(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size, kDefaultNewAlignment); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, kDefaultNewAlignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, kDefaultNewAlignment);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, kDefaultNewAlignment);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, alignment_of(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, alignment_of(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, alignment_of(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, alignment_of(alignment));
}

// An unsized delete passes size 0: neither heap needs the size to free.
void operator delete(void* block) noexcept { kiln_base::release(block, 0, kDefaultNewAlignment); }
void operator delete[](void* block) noexcept { kiln_base::release(block, 0, kDefaultNewAlignment); }
void operator delete(void* block, std::size_t size) noexcept {
  kiln_base::release(block, size, kDefaultNewAlignment);
}
void operator delete[](void* block, std::size_t size) noexcept {
  kiln_base::release(block, size, kDefaultNewAlignment);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  kiln_base::release(block, 0, kDefaultNewAlignment);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  kiln_base::release(block, 0, kDefaultNewAlignment);
}
void operator delete(void* block, std::align_val_t alignment) noexcept {
  kiln_base::release(block, 0, alignment_of(alignment));
}
void operator delete[](void* block, std::align_val_t alignment) noexcept {
  kiln_base::release(block, 0, alignment_of(alignment));
}
void operator delete(void* block, std::size_t size, std::align_val_t alignment) noexcept {
  kiln_base::release(block, size, alignment_of(alignment));
}
void operator delete[](void* block, std::size_t size, std::align_val_t alignment) noexcept {
  kiln_base::release(block, size, alignment_of(alignment));
}
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  kiln_base::release(block, 0, alignment_of(alignment));
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  kiln_base::release(block, 0, alignment_of(alignment));
}
