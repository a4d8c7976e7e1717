#pragma once
// Names for the return addresses in a dump, read from the program that wrote
// it with nm and addr2line.
//
// The dump holds run-time addresses, and a position-independent program is
// loaded at a different place in every run. The first slot of every record
// lies in one of the allocator's tracked entry points (one for allocations,
// another for releases), whose places in the file nm gives; and a program is loaded at a whole number of 4
// KiB pages. Those two facts pin down the load address, so no record of it is needed. Frames in shared
// libraries are left as addresses.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiln_base/allocator.hpp"

namespace allocation_report {

// One defined symbol of `nm -S --defined-only` output.
struct SymbolEntry {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  char type = '?';
  std::string name;  // as nm prints it, mangled
};

[[nodiscard]] std::vector<SymbolEntry> parse_nm_output(std::string_view text);

// The load address (the amount added to every file address) that puts the
// most distinct first slots of `records` inside a tracked entry point of the
// record's kind; 0 for a program that is not position-independent. Nothing
// when no address does, or when two do equally well.
[[nodiscard]] std::optional<std::uint64_t> infer_load_bias(
    std::span<const SymbolEntry> symbols, std::span<const kiln_base::AllocationRecord> records);

struct FrameText {
  std::string function;  // demangled; empty when unknown
  std::string location;  // file:line; empty when unknown
};

// Splits `addr2line -f -C` output for `count` addresses: two lines each.
[[nodiscard]] std::vector<FrameText> parse_addr2line_output(std::string_view text, std::size_t count);

struct FrameNames {
  std::uint64_t load_bias = 0;
  std::map<std::uint64_t, FrameText> names;  // by run-time address
};

// Names `frames` (run-time addresses) from `binary`, using the first slots
// of `records` to find where it was loaded. Fails, with a one-line message,
// when nm or addr2line cannot run or the load address cannot be found.
[[nodiscard]] std::expected<FrameNames, std::string> name_frames(
    const std::filesystem::path& binary, std::span<const kiln_base::AllocationRecord> records,
    const std::set<std::uint64_t>& frames);

}  // namespace allocation_report
