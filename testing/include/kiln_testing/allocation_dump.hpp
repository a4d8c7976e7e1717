#pragma once
// Reading an "allocations.dmp" that a child process left, and the properties
// every dump must have whatever program wrote it. Shared by the allocator's
// own process tests and the command's.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_base/allocator.hpp"
#include "kiln_testing/fixtures.hpp"

namespace kiln_testing {

struct AllocationDump {
  std::vector<kiln_base::AllocationRecord> records;
  std::size_t length = 0;  // bytes in the file, whole records or not
};

inline AllocationDump read_allocation_dump(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  AllocationDump dump;
  dump.length = bytes.size();
  for (std::size_t offset = 0; offset + kiln_base::kAllocationRecordSize <= bytes.size();
       offset += kiln_base::kAllocationRecordSize) {
    std::span<const std::byte, kiln_base::kAllocationRecordSize> record(
        reinterpret_cast<const std::byte*>(bytes.data() + offset), kiln_base::kAllocationRecordSize);
    dump.records.push_back(kiln_base::decode_allocation_record(record));
  }
  return dump;
}

// Whole records, eight slots each, and a history in which every block is
// allocated before it is released and released before its address is handed
// out again. Reports at most five problems.
inline void expect_well_formed(const AllocationDump& dump) {
  EXPECT_EQ(dump.length % kiln_base::kAllocationRecordSize, 0u);
  std::set<std::uint64_t> live;
  std::size_t problems = 0;
  for (std::size_t index = 0; index < dump.records.size(); ++index) {
    const kiln_base::AllocationRecord& record = dump.records[index];
    if (record.slot_count != kiln_base::kAllocationStackSlots && problems++ < 5) {
      ADD_FAILURE() << "record " << index << " has " << record.slot_count << " slots";
    }
    if (record.address == 0 && problems++ < 5) ADD_FAILURE() << "record " << index << " has no address";
    if (record.is_release()) {
      if (live.erase(record.address) == 0 && problems++ < 5) {
        ADD_FAILURE() << "record " << index << " releases a block that is not live";
      }
      continue;
    }
    // A size near the all-ones release marker would be a damaged record.
    if (record.size > (std::uint64_t{1} << 48) && problems++ < 5) {
      ADD_FAILURE() << "record " << index << " has size " << record.size;
    }
    if (!live.insert(record.address).second && problems++ < 5) {
      ADD_FAILURE() << "record " << index << " allocates a block that is still live";
    }
  }
  EXPECT_EQ(problems, 0u);
}

}  // namespace kiln_testing
