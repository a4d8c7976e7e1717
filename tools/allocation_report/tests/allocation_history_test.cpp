// Replaying records: pairing, the peak, and what is left live at the end.

#include "allocation_history.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace allocation_report {
namespace {

// Feeds short hand-written record lists to replay and checks the counts, the peak, the timeline
// and the groups left live. The helpers below build the records; a release is the same record as
// an allocation, with kReleasedSize in place of a size. The cases cover a run where each release
// has its allocation, a dump with records missing, and times that arrive out of order.
constexpr Stack kStackA = {0xA1, 0xA2, 0xA3, 0, 0, 0, 0, 0};
constexpr Stack kStackB = {0xB1, 0xB2, 0, 0, 0, 0, 0, 0};

kiln_base::AllocationRecord allocation(std::uint64_t time, std::uint64_t address, std::uint64_t size,
                                       const Stack& stack) {
  kiln_base::AllocationRecord record;
  record.time_us = time;
  record.address = address;
  record.size = size;
  record.stack = stack;
  return record;
}

// The record does not say how many bytes are freed, so replay has to know that from the address.
// The stack is kStackB even for blocks that kStackA allocated, so a release must be charged to the
// stack of its allocation.
kiln_base::AllocationRecord release(std::uint64_t time, std::uint64_t address) {
  return allocation(time, address, kiln_base::kReleasedSize, kStackB);
}

TEST(AllocationHistoryTest, PairsReleasesFindsThePeakAndGroupsWhatIsLeft) {
  const std::vector<kiln_base::AllocationRecord> records = {
      allocation(0, 0x10, 100, kStackA),
      allocation(5, 0x20, 50, kStackB),
      release(7, 0x10),
      allocation(9, 0x30, 300, kStackA),  // peak: 350
      release(10, 0x20),
      // A reallocation: the old block is released, then the new one
      // allocated at the same address.
      release(12, 0x30),
      allocation(12, 0x30, 200, kStackA),
      allocation(15, 0x40, 20, kStackA),
      allocation(16, 0x50, 120, kStackB),
  };
  const AllocationHistory history = replay(records);
  // The reallocation counts on both sides, as one release and one allocation.
  EXPECT_EQ(history.allocations, 6u);
  EXPECT_EQ(history.releases, 3u);
  EXPECT_EQ(history.unmatched_releases, 0u);
  EXPECT_EQ(history.peak_live_bytes, 350u);
  EXPECT_EQ(history.peak_time_us, 9u);
  EXPECT_EQ(history.end_time_us, 16u);
  EXPECT_EQ(history.live_bytes, 340u);
  EXPECT_EQ(history.live_blocks, 3u);

  // kStackA keeps 200 bytes at 0x30 and 20 at 0x40, kStackB only the 120 at 0x50; the larger group
  // comes first.
  ASSERT_EQ(history.live_groups.size(), 2u);
  EXPECT_EQ(history.live_groups[0].stack, kStackA);
  EXPECT_EQ(history.live_groups[0].bytes, 220u);
  EXPECT_EQ(history.live_groups[0].blocks, 2u);
  EXPECT_EQ(history.live_groups[1].stack, kStackB);
  EXPECT_EQ(history.live_groups[1].bytes, 120u);

  // One value per record, releases included: 150 less the 100 at 0x10 is 50, and 300 more makes
  // the peak of 350.
  const std::vector<std::uint64_t> live_after = {100, 150, 50, 350, 300, 0, 200, 220, 340};
  ASSERT_EQ(history.timeline.size(), live_after.size());
  for (std::size_t index = 0; index < live_after.size(); ++index) {
    EXPECT_EQ(history.timeline[index].live_bytes, live_after[index]) << "after record " << index;
  }
}

TEST(AllocationHistoryTest, MissingRecordsAreCountedNotTrusted) {
  const std::vector<kiln_base::AllocationRecord> records = {
      release(1, 0x99),                                                    // never allocated in this dump
      allocation(2, 0x10, 64, kStackA), allocation(3, 0x10, 16, kStackB),  // its release was lost
  };
  const AllocationHistory history = replay(records);
  EXPECT_EQ(history.unmatched_releases, 1u);
  EXPECT_EQ(history.reused_live_addresses, 1u);
  // The second block at 0x10 takes the place of the first, so 16 bytes are live, not 80, and they
  // belong to kStackB.
  EXPECT_EQ(history.live_bytes, 16u);
  EXPECT_EQ(history.live_blocks, 1u);
  ASSERT_EQ(history.live_groups.size(), 1u);
  EXPECT_EQ(history.live_groups[0].stack, kStackB);
}

TEST(AllocationHistoryTest, TimeNeverRunsBackwardsOnTheTimeline) {
  // Two threads: the second read its time first but queued its record last.
  const std::vector<kiln_base::AllocationRecord> records = {
      allocation(20, 0x10, 8, kStackA),
      allocation(15, 0x20, 8, kStackB),
      allocation(30, 0x30, 8, kStackB),
  };
  const AllocationHistory history = replay(records);
  ASSERT_EQ(history.timeline.size(), 3u);
  // The record stamped 15 is moved up to 20, the latest time seen before it.
  EXPECT_EQ(history.timeline[1].time_us, 20u);
  EXPECT_EQ(history.peak_time_us, 30u);
  EXPECT_EQ(history.end_time_us, 30u);
}

}  // namespace
}  // namespace allocation_report
