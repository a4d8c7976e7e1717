// Reads an allocation dump whole and splits it into 96-byte records.

#include "dump_reader.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <fmt/std.h>

namespace allocation_report {

// Loading and splitting are separate steps: read_dump brings the file into memory and hands its
// bytes to parse_dump, which works on any byte span and has no error result of its own.
DumpContents parse_dump(std::span<const std::byte> bytes) {
  DumpContents contents;
  // Integer division leaves out a partial last record: with 96-byte records, 200 bytes give 2
  // whole ones, and the other 8 end up in ignored_bytes.
  const std::size_t whole = bytes.size() / kiln_base::kAllocationRecordSize;
  contents.records.reserve(whole);
  for (std::size_t index = 0; index < whole; ++index) {
    const auto record =
        bytes.subspan(index * kiln_base::kAllocationRecordSize).first<kiln_base::kAllocationRecordSize>();
    contents.records.push_back(kiln_base::decode_allocation_record(record));
  }
  contents.ignored_bytes = bytes.size() - whole * kiln_base::kAllocationRecordSize;
  return contents;
}

std::expected<DumpContents, std::string> read_dump(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("could not open {}: {}", path, std::strerror(errno)));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(fmt::format("could not read {}", path));
  // An empty file gets here too and succeeds, with no records and no ignored bytes.
  return parse_dump(std::as_bytes(std::span(bytes)));
}

}  // namespace allocation_report
