#pragma once
// The text report of allocation_report: counts, the peak of live bytes, and
// the blocks still live at the end grouped by the call stack that allocated
// them, largest first.

#include <cstddef>
#include <string>

#include "allocation_history.hpp"
#include "dump_reader.hpp"
#include "frame_symbols.hpp"

namespace allocation_report {

struct ReportOptions {
  std::string dump_name = "allocations.dmp";
  std::size_t top_groups = 10;
  // Show the allocator's own frames (its entry points, operator new and
  // delete) at the top of each stack too.
  bool allocator_frames = false;
  // Names for frames, when the program that wrote the dump was given.
  const FrameNames* names = nullptr;
  // Why frames could not be named, when that was tried and failed.
  std::string names_error;
};

[[nodiscard]] std::string format_report(const DumpContents& dump, const AllocationHistory& history,
                                        const ReportOptions& options);

// 1234567 as "1,234,567".
[[nodiscard]] std::string group_digits(std::uint64_t value);

}  // namespace allocation_report
