// The allocator's four entry points (allocator.hpp) and the one-time choice of
// heap and tracking behind them.
//
// The choice is a pointer to the chosen heap, null until selection has run,
// plus the tracking switch, written before the pointer is published. After
// selection an entry point does one acquire load and null test, one call
// through the heap record and one test of the switch, and takes no lock.

#include "kiln_base/allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "backend.hpp"
#include KILN_DEFAULT_HEAP_FAST
#include "tracking/recorder.hpp"

namespace kiln_base {
namespace {

using allocator::Backend;
using allocator::TrackedEvent;

constexpr char kAllocatorVariable[] = "KILN_ALLOCATOR";

// Written once by the thread that wins `g_selecting`, before `g_backend` is
// published; read only after `g_backend` is seen non-null.
constinit AllocatorSettings g_settings;
constinit bool g_tracking = false;
constinit std::atomic<const Backend*> g_backend{nullptr};
constinit std::atomic<bool> g_selecting{false};
// True once selection has chosen the default heap without tracking: then an
// entry point's one check is this flag, and the heap's function is inlined.
constinit std::atomic<bool> g_default_untracked{false};

[[gnu::noinline, gnu::cold]] const Backend& select_backend() noexcept {
  if (g_selecting.exchange(true, std::memory_order_acq_rel)) {
    // Another thread is selecting. Selection is a getenv and two substring
    // searches, so waiting by yielding is short and needs nothing that
    // could allocate.
    const Backend* chosen = nullptr;
    while ((chosen = g_backend.load(std::memory_order_acquire)) == nullptr) std::this_thread::yield();
    return *chosen;
  }
  // getenv takes no memory from the heap, so selection cannot re-enter itself.
  g_settings = parse_allocator_settings(std::getenv(kAllocatorVariable));
  g_tracking = g_settings.tracking;
  const Backend* chosen = &allocator::system_heap();
  if (g_settings.backend == AllocatorBackend::kDefault) {
    allocator::configure_default_heap();
    chosen = &allocator::default_heap();
  }
  g_default_untracked.store(chosen == &allocator::default_heap() && !g_tracking, std::memory_order_relaxed);
  g_backend.store(chosen, std::memory_order_release);
  return *chosen;
}

// The chosen heap, or null before selection. An entry point that sees null
// calls its `..._after_selection` twin, which selects and calls the entry
// point again; keeping that call out of line spares the entry point a stack
// frame of its own, so that it ends in a jump to the heap.
inline const Backend* chosen_backend() noexcept { return g_backend.load(std::memory_order_acquire); }

}  // namespace

namespace allocator {
void* tracked_allocate(const Backend& backend, std::size_t size, std::size_t alignment) noexcept;
void tracked_release(const Backend& backend, void* block, std::size_t size, std::size_t alignment) noexcept;
void* tracked_allocate_zeroed(const Backend& backend, std::size_t size, std::size_t alignment) noexcept;
void* tracked_reallocate(const Backend& backend, void* block, std::size_t old_size, std::size_t alignment,
                         std::size_t new_size) noexcept;
}  // namespace allocator

// The tracked halves of the entry points. They are out of line so that with
// tracking off an entry point needs no stack frame and its call through the
// heap compiles to a jump; they have external names so that a dump reader
// can name their frames, which come first in every recorded stack.
namespace allocator {

[[gnu::noinline]] void* tracked_allocate(const Backend& backend, std::size_t size,
                                         std::size_t alignment) noexcept {
  void* block = backend.allocate(size, alignment);
  if (block != nullptr) {
    const TrackedEvent event{block, size};
    record_events({&event, 1});
  }
  return block;
}

[[gnu::noinline]] void tracked_release(const Backend& backend, void* block, std::size_t size,
                                       std::size_t alignment) noexcept {
  // Recorded before the heap gets the block back, so an allocation that
  // reuses the address is always recorded after this release.
  if (block != nullptr) {
    const TrackedEvent event{block, kReleasedSize};
    record_events({&event, 1});
  }
  backend.release(block, size, alignment);
}

[[gnu::noinline]] void* tracked_allocate_zeroed(const Backend& backend, std::size_t size,
                                                std::size_t alignment) noexcept {
  void* block = backend.allocate_zeroed(size, alignment);
  if (block != nullptr) {
    const TrackedEvent event{block, size};
    record_events({&event, 1});
  }
  return block;
}

[[gnu::noinline]] void* tracked_reallocate(const Backend& backend, void* block, std::size_t old_size,
                                           std::size_t alignment, std::size_t new_size) noexcept {
  void* resized = backend.reallocate(block, old_size, alignment, new_size);
  // A failed reallocation leaves the old block live, so it records nothing.
  if (resized != nullptr) {
    const TrackedEvent events[] = {{block, kReleasedSize}, {resized, new_size}};
    record_events(block != nullptr ? std::span(events) : std::span(events).last(1));
  }
  return resized;
}

}  // namespace allocator

namespace {

[[gnu::noinline, gnu::cold]] void* allocate_after_selection(std::size_t size,
                                                            std::size_t alignment) noexcept {
  (void)select_backend();
  return allocate(size, alignment);
}

[[gnu::noinline, gnu::cold]] void release_after_selection(void* block, std::size_t size,
                                                          std::size_t alignment) noexcept {
  (void)select_backend();
  release(block, size, alignment);
}

[[gnu::noinline, gnu::cold]] void* allocate_zeroed_after_selection(std::size_t size,
                                                                   std::size_t alignment) noexcept {
  (void)select_backend();
  return allocate_zeroed(size, alignment);
}

[[gnu::noinline, gnu::cold]] void* reallocate_after_selection(void* block, std::size_t old_size,
                                                              std::size_t alignment,
                                                              std::size_t new_size) noexcept {
  (void)select_backend();
  return reallocate(block, old_size, alignment, new_size);
}

}  // namespace

// Each entry point calls the chosen heap's function; when that is the
// default heap's, by name (see backend.hpp), which makes the same call
// without an indirect branch.
void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (g_default_untracked.load(std::memory_order_acquire)) [[likely]] {
    return allocator::default_heap_fast::allocate(size, alignment);
  }
  const Backend* chosen = chosen_backend();
  if (chosen == nullptr) [[unlikely]]
    return allocate_after_selection(size, alignment);
  const Backend& backend = *chosen;
  if (g_tracking) [[unlikely]]
    return allocator::tracked_allocate(backend, size, alignment);
  if (backend.allocate == allocator::default_heap_allocate) [[likely]] {
    return allocator::default_heap_allocate(size, alignment);
  }
  return backend.allocate(size, alignment);
}

void release(void* block, std::size_t size, std::size_t alignment) noexcept {
  if (g_default_untracked.load(std::memory_order_acquire)) [[likely]] {
    return allocator::default_heap_fast::release(block, size, alignment);
  }
  const Backend* chosen = chosen_backend();
  if (chosen == nullptr) [[unlikely]]
    return release_after_selection(block, size, alignment);
  const Backend& backend = *chosen;
  if (g_tracking) [[unlikely]]
    return allocator::tracked_release(backend, block, size, alignment);
  if (backend.release == allocator::default_heap_release) [[likely]] {
    return allocator::default_heap_release(block, size, alignment);
  }
  backend.release(block, size, alignment);
}

void* allocate_zeroed(std::size_t size, std::size_t alignment) noexcept {
  if (g_default_untracked.load(std::memory_order_acquire)) [[likely]] {
    return allocator::default_heap_fast::allocate_zeroed(size, alignment);
  }
  const Backend* chosen = chosen_backend();
  if (chosen == nullptr) [[unlikely]]
    return allocate_zeroed_after_selection(size, alignment);
  const Backend& backend = *chosen;
  if (g_tracking) [[unlikely]]
    return allocator::tracked_allocate_zeroed(backend, size, alignment);
  if (backend.allocate_zeroed == allocator::default_heap_allocate_zeroed) [[likely]] {
    return allocator::default_heap_allocate_zeroed(size, alignment);
  }
  return backend.allocate_zeroed(size, alignment);
}

void* reallocate(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size) noexcept {
  if (g_default_untracked.load(std::memory_order_acquire)) [[likely]] {
    return allocator::default_heap_fast::reallocate(block, old_size, alignment, new_size);
  }
  const Backend* chosen = chosen_backend();
  if (chosen == nullptr) [[unlikely]] {
    return reallocate_after_selection(block, old_size, alignment, new_size);
  }
  const Backend& backend = *chosen;
  if (g_tracking) [[unlikely]] {
    return allocator::tracked_reallocate(backend, block, old_size, alignment, new_size);
  }
  if (backend.reallocate == allocator::default_heap_reallocate) [[likely]] {
    return allocator::default_heap_reallocate(block, old_size, alignment, new_size);
  }
  return backend.reallocate(block, old_size, alignment, new_size);
}

AllocatorSettings allocator_settings() noexcept {
  if (chosen_backend() == nullptr) (void)select_backend();
  return g_settings;
}

}  // namespace kiln_base
