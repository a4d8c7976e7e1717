#pragma once
// Replays an allocation dump: pairs each release with the allocation it ends,
// follows the bytes that are live after every record, and groups the blocks
// still live at the end by the call stack that allocated them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kiln_base/allocator.hpp"

namespace allocation_report {

using Stack = std::array<std::uint64_t, kiln_base::kAllocationStackSlots>;

// Blocks live at the end that share one allocating call stack.
struct LiveGroup {
  Stack stack{};
  std::uint64_t bytes = 0;
  std::size_t blocks = 0;
};

struct LivePoint {
  std::uint64_t time_us = 0;
  std::uint64_t live_bytes = 0;
};

struct AllocationHistory {
  std::size_t allocations = 0;
  std::size_t releases = 0;
  // Releases of addresses that were not live: their allocation is missing
  // from the dump (a lost record, or a block from before tracking began).
  std::size_t unmatched_releases = 0;
  // Allocations at an address that was still live: its release is missing.
  std::size_t reused_live_addresses = 0;
  std::uint64_t peak_live_bytes = 0;
  std::uint64_t peak_time_us = 0;
  std::uint64_t end_time_us = 0;
  std::uint64_t live_bytes = 0;        // at the end
  std::size_t live_blocks = 0;         // at the end
  std::vector<LiveGroup> live_groups;  // most bytes first
  // Live bytes after each record. Records of different threads may be a
  // little out of time order, so a point's time never goes below the one
  // before it.
  std::vector<LivePoint> timeline;
};

[[nodiscard]] AllocationHistory replay(std::span<const kiln_base::AllocationRecord> records);

}  // namespace allocation_report
