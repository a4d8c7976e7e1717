#pragma once
// The process allocator: the four entry points through which every C++
// allocation of a program linked with `kiln_allocator` is made, the choice of
// backend behind them, and the record layout of the allocation dump.
//
// Linking the `kiln_allocator` target into an executable replaces the global
// `operator new` and `operator delete` (every form) with calls to these entry
// points; C libraries in the same program keep the C library heap. The entry
// points and `allocator_settings` are defined only by that target;
// `parse_allocator_settings` and the dump record's encoding are part of
// `kiln_base` and usable by any program, such as a dump reader.
//
// The first call of any entry point reads `KILN_ALLOCATOR` once and fixes two
// things for the life of the process:
//
//   KILN_ALLOCATOR contains "system"    the C library heap serves every block;
//                                       otherwise the default heap (mimalloc)
//   KILN_ALLOCATOR contains "tracking"  every allocation and release is also
//                                       written to "allocations.dmp" in the
//                                       current directory
//
// The match is case-sensitive and either word may stand anywhere in the
// value, so "systemtracking" and "tracking,system" turn on both. Builds with
// a sanitizer serve the default heap from the C library heap as well, since
// the sanitizer can only check memory that it hands out itself.
//
//   void* block = kiln_base::allocate(256, 64);
//   if (block == nullptr) return;  // exhaustion is the caller's to handle
//   kiln_base::release(block, 256, 64);
//
// With the default heap and tracking off (the usual case), an entry point
// costs one load and test of a flag that selection sets for that case, then
// goes straight to the default heap's own function. Any other choice (the
// system heap, tracking) takes the general path: the completed-once check,
// one call through the chosen heap and one test of the tracking switch.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kiln_base {

// Allocates `size` bytes aligned to `alignment`. Returns null when the heap
// has no memory; nothing is recorded then. A `size` of 0 gives a unique
// block that may not be dereferenced.
// REQUIRES: `alignment` is a power of two.
[[nodiscard]] void* allocate(std::size_t size, std::size_t alignment) noexcept;

// Returns `block` to the heap that gave it; null is ignored. `size` and
// `alignment` are those it was allocated with; `size` may be 0 when the
// caller no longer knows it (an unsized `operator delete`, OpenSSL).
void release(void* block, std::size_t size, std::size_t alignment) noexcept;

// As `allocate`, with every byte of the block set to zero.
[[nodiscard]] void* allocate_zeroed(std::size_t size, std::size_t alignment) noexcept;

// Resizes `block` to `new_size` bytes, keeping its contents up to the smaller
// of the two sizes; the result may or may not be the same address. A null
// `block` allocates. On failure returns null and leaves `block` as it was.
// REQUIRES: `alignment` is the block's alignment; when it is beyond the
// heap's natural 16 bytes, `old_size` is the block's current size.
[[nodiscard]] void* reallocate(void* block, std::size_t old_size, std::size_t alignment,
                               std::size_t new_size) noexcept;

enum class AllocatorBackend : std::uint8_t {
  kDefault,  // mimalloc (the C library heap in sanitizer builds)
  kSystem,   // the C library heap
};

struct AllocatorSettings {
  AllocatorBackend backend = AllocatorBackend::kDefault;
  bool tracking = false;

  friend bool operator==(const AllocatorSettings&, const AllocatorSettings&) = default;
};

// The settings a `KILN_ALLOCATOR` value selects; null (unset) gives the
// defaults. Pure: it neither reads the environment nor allocates.
[[nodiscard]] AllocatorSettings parse_allocator_settings(const char* value) noexcept;

// The settings in force for this process, selecting them first if no entry
// point has run yet. Later changes to `KILN_ALLOCATOR` have no effect.
[[nodiscard]] AllocatorSettings allocator_settings() noexcept;

// The dump file: records back to back, no header, in the order the writer
// received them. A process that is killed may leave a partial last record.
inline constexpr char kAllocationDumpName[] = "allocations.dmp";
inline constexpr std::size_t kAllocationRecordSize = 96;
inline constexpr std::size_t kAllocationStackSlots = 8;
// The size field of a release record.
inline constexpr std::uint64_t kReleasedSize = ~std::uint64_t{0};

// One event of the dump. On disk every field is an unsigned 64-bit
// little-endian integer, in this order.
struct AllocationRecord {
  std::uint64_t time_us = 0;  // microseconds since the tracker's first record
  std::uint64_t address = 0;  // the block as the program sees it
  std::uint64_t size = 0;     // bytes requested, or kReleasedSize
  std::uint64_t slot_count = kAllocationStackSlots;
  // Return addresses, innermost first, starting inside the allocator (the
  // tracked half of the entry point) and leaving out the stack capture and
  // the recording step; 0 where the walk ended early.
  std::array<std::uint64_t, kAllocationStackSlots> stack{};

  [[nodiscard]] bool is_release() const { return size == kReleasedSize; }
  friend bool operator==(const AllocationRecord&, const AllocationRecord&) = default;
};

using AllocationRecordBytes = std::array<std::byte, kAllocationRecordSize>;

[[nodiscard]] AllocationRecordBytes encode_allocation_record(const AllocationRecord& record) noexcept;
[[nodiscard]] AllocationRecord decode_allocation_record(
    std::span<const std::byte, kAllocationRecordSize> bytes) noexcept;

}  // namespace kiln_base
