// The on-disk form of an allocation dump record (allocator.hpp): five fields,
// each an unsigned 64-bit little-endian integer, 96 bytes in all. Part of
// kiln_base so that readers of a dump need not link the allocator.

#include "kiln_base/allocator.hpp"

namespace kiln_base {
namespace {

// Byte by byte, so the layout is the same whatever the host's byte order.
void store_le64(std::uint64_t value, std::byte* out) noexcept {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>(value >> (8 * i));
}

std::uint64_t load_le64(const std::byte* in) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::to_integer<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace

AllocationRecordBytes encode_allocation_record(const AllocationRecord& record) noexcept {
  AllocationRecordBytes bytes{};
  store_le64(record.time_us, &bytes[0]);
  store_le64(record.address, &bytes[8]);
  store_le64(record.size, &bytes[16]);
  store_le64(record.slot_count, &bytes[24]);
  for (std::size_t slot = 0; slot < kAllocationStackSlots; ++slot) {
    store_le64(record.stack[slot], &bytes[32 + 8 * slot]);
  }
  return bytes;
}

AllocationRecord decode_allocation_record(std::span<const std::byte, kAllocationRecordSize> bytes) noexcept {
  AllocationRecord record;
  record.time_us = load_le64(&bytes[0]);
  record.address = load_le64(&bytes[8]);
  record.size = load_le64(&bytes[16]);
  record.slot_count = load_le64(&bytes[24]);
  for (std::size_t slot = 0; slot < kAllocationStackSlots; ++slot) {
    record.stack[slot] = load_le64(&bytes[32 + 8 * slot]);
  }
  return record;
}

}  // namespace kiln_base
