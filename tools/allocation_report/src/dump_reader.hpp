#pragma once
// Reading an allocation dump ("allocations.dmp") into records. A dump written
// by a process that was killed may end part-way through a record; those
// trailing bytes are counted, not treated as an error.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kiln_base/allocator.hpp"

namespace allocation_report {

struct DumpContents {
  std::vector<kiln_base::AllocationRecord> records;
  std::size_t ignored_bytes = 0;  // a partial record at the end
};

// Splits `bytes` into whole records.
[[nodiscard]] DumpContents parse_dump(std::span<const std::byte> bytes);

// Reads and splits the file at `path`. Fails, with a one-line message naming
// the file, only when the file cannot be opened or read.
[[nodiscard]] std::expected<DumpContents, std::string> read_dump(const std::filesystem::path& path);

}  // namespace allocation_report
