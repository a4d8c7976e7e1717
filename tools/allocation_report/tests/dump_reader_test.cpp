// Reading dumps, whole and cut short.

#include "dump_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_testing/fixtures.hpp"

namespace allocation_report {
namespace {

// Writes dumps of known records, some with stray bytes behind them, to a temporary directory and
// checks what read_dump returns. Each record is derived from its index alone, so the same call
// supplies both the bytes written and the value expected back. Times and addresses differ from
// index to index, which exposes a record read out of place; even indexes are allocations and odd
// ones releases.
kiln_base::AllocationRecord record_number(std::uint64_t index) {
  kiln_base::AllocationRecord record;
  record.time_us = index * 10;
  record.address = 0x1000 + index * 0x40;
  record.size = index % 2 == 0 ? 32 + index : kiln_base::kReleasedSize;
  record.stack[0] = 0x5000 + index;
  return record;
}

std::string dump_bytes(std::size_t records, std::size_t extra_bytes) {
  std::string bytes;
  for (std::size_t index = 0; index < records; ++index) {
    const auto encoded = kiln_base::encode_allocation_record(record_number(index));
    bytes.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  }
  bytes.append(extra_bytes, '\x7f');
  return bytes;
}

TEST(DumpReaderTest, WholeRecordsAreReadAndATrailingPieceIsCounted) {
  struct Case {
    std::size_t records;
    std::size_t extra_bytes;
  };
  // The extra bytes stay below the 96 of a whole record. With {0, 95} the file holds no record at
  // all, yet reading succeeds with an empty list.
  const Case cases[] = {{0, 0}, {1, 0}, {3, 0}, {3, 50}, {0, 95}, {2, 1}};
  for (const Case& row : cases) {
    SCOPED_TRACE(testing::Message() << row.records << " records and " << row.extra_bytes << " bytes");
    kiln_testing::TempDir dir;
    kiln_testing::write_file(dir / "allocations.dmp", dump_bytes(row.records, row.extra_bytes));
    const auto dump = read_dump(dir / "allocations.dmp");
    ASSERT_TRUE(dump.has_value()) << dump.error();
    ASSERT_EQ(dump->records.size(), row.records);
    EXPECT_EQ(dump->ignored_bytes, row.extra_bytes);
    for (std::size_t index = 0; index < row.records; ++index) {
      EXPECT_EQ(dump->records[index], record_number(index)) << "record " << index;
    }
  }
}

TEST(DumpReaderTest, MissingFileIsAnErrorNamingIt) {
  kiln_testing::TempDir dir;
  const auto dump = read_dump(dir / "nothing-here.dmp");
  ASSERT_FALSE(dump.has_value());
  EXPECT_NE(dump.error().find("nothing-here.dmp"), std::string::npos) << dump.error();
  EXPECT_NE(dump.error().find("No such file"), std::string::npos) << dump.error();
}

}  // namespace
}  // namespace allocation_report
