// Lays out the text report.

#include "report_text.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "live_bytes_plot.hpp"

namespace allocation_report {
namespace {

// Frames a reader of the report has no use for: the allocator's entry
// points and the global operator new and delete that lead into them.
bool is_allocator_frame(const FrameText& text) {
  // Prefixes are compared, not whole names, because a name can carry its parameters: "operator
  // new" also covers "operator new[](unsigned long)".
  const std::string_view function = text.function;
  return function.starts_with("kiln_base::allocator::") || function.starts_with("kiln_base::allocate") ||
         function.starts_with("kiln_base::release") || function.starts_with("kiln_base::reallocate") ||
         function.starts_with("operator new") || function.starts_with("operator delete");
}

// Gives the most that is known of a frame: function and file, else the function alone, else the
// bare address. `named_from_program` separates "no names were asked for" from "this address was
// not found", since `text` is null in both cases.
std::string frame_line(std::uint64_t frame, const FrameText* text, bool named_from_program) {
  // With names from the program, an address it could not name lies in a
  // shared library (or the loader), which the report does not open.
  if (text == nullptr && named_from_program) return fmt::format("{:#x}  (outside the program)", frame);
  if (text == nullptr || text->function.empty()) return fmt::format("{:#x}", frame);
  // Names of template instances can run to many hundreds of characters;
  // the start says which function it is.
  constexpr std::size_t kLongestName = 160;
  std::string function = text->function;
  // A cut name keeps 157 characters, so with the three dots it is exactly kLongestName long.
  if (function.size() > kLongestName) function = function.substr(0, kLongestName - 3) + "...";
  if (text->location.empty()) return function;
  // Only the directories go; the line number stays, as it follows the last slash:
  // "/src/probe.cpp:42" becomes "probe.cpp:42".
  std::string file = std::filesystem::path(text->location).filename().string();
  // addr2line writes "file:?" when it knows the file but not the line.
  if (file.ends_with(":?")) file.resize(file.size() - 2);
  return fmt::format("{}  ({})", function, file);
}

// The pointer leads into the map behind options.names and is good only as long as that map is.
const FrameText* name_of(const ReportOptions& options, std::uint64_t frame) {
  if (options.names == nullptr) return nullptr;
  const auto found = options.names->names.find(frame);
  return found == options.names->names.end() ? nullptr : &found->second;
}

const char* plural(std::uint64_t count, const char* one, const char* many) { return count == 1 ? one : many; }

}  // namespace

std::string group_digits(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  for (std::size_t index = 0; index < digits.size(); ++index) {
    // A comma goes before a digit when the digits from there to the end are a multiple of three:
    // in 1234567 at index 1 (six left) and index 4 (three left). Without the test for index 0,
    // 123456 would start with a comma.
    if (index > 0 && (digits.size() - index) % 3 == 0) grouped += ',';
    grouped += digits[index];
  }
  return grouped;
}

// Builds the report from top to bottom in one string. The lines on ignored bytes, unmatched
// releases and reused addresses appear only when their count is above zero.
std::string format_report(const DumpContents& dump, const AllocationHistory& history,
                          const ReportOptions& options) {
  std::string out;
  out += fmt::format("{}: {} records read\n", options.dump_name, group_digits(dump.records.size()));
  if (dump.ignored_bytes > 0) {
    out += fmt::format("  ignored {} bytes at the end: a record cut short when the process ended\n",
                       dump.ignored_bytes);
  }
  out += fmt::format("allocations: {}\n", group_digits(history.allocations));
  out += fmt::format("releases:    {}\n", group_digits(history.releases));
  if (history.unmatched_releases > 0) {
    out += fmt::format("  {} releases of blocks the dump never saw allocated\n",
                       group_digits(history.unmatched_releases));
  }
  if (history.reused_live_addresses > 0) {
    out += fmt::format("  {} allocations at an address that was still live (a release is missing)\n",
                       group_digits(history.reused_live_addresses));
  }
  out += fmt::format("peak live:   {} bytes ({}) at {}\n", group_digits(history.peak_live_bytes),
                     format_bytes(history.peak_live_bytes), format_time(history.peak_time_us));
  out += fmt::format("live at the end ({}): {} bytes in {} {}, from {} call {}\n",
                     format_time(history.end_time_us), group_digits(history.live_bytes),
                     group_digits(history.live_blocks), plural(history.live_blocks, "block", "blocks"),
                     history.live_groups.size(), plural(history.live_groups.size(), "stack", "stacks"));
  if (!options.names_error.empty()) out += fmt::format("frames are not named: {}\n", options.names_error);

  // Nothing is sorted here: stacks are listed in the order of live_groups, and "smaller" in the
  // closing line is true only while the largest come first.
  const std::size_t shown = std::min(options.top_groups, history.live_groups.size());
  for (std::size_t index = 0; index < shown; ++index) {
    const LiveGroup& group = history.live_groups[index];
    out += fmt::format("\n#{} {} bytes in {} {}\n", index + 1, group_digits(group.bytes),
                       group_digits(group.blocks), plural(group.blocks, "block", "blocks"));
    std::size_t hidden = 0;
    // The frames are collected apart from `out` because the note on hidden frames goes above them,
    // and its count is known only after the loop.
    std::string lines;
    for (std::uint64_t frame : group.stack) {
      // The first zero ends the stack; the slots after it are unused.
      if (frame == 0) break;
      const FrameText* text = name_of(options, frame);
      // Only the unbroken run at the top is hidden: once a frame has been kept, `lines` is no
      // longer empty and later allocator frames are shown. Without names `text` is null, so
      // nothing is hidden.
      if (lines.empty() && !options.allocator_frames && text != nullptr && is_allocator_frame(*text)) {
        ++hidden;
        continue;
      }
      lines += fmt::format("    {}\n", frame_line(frame, text, options.names != nullptr));
    }
    if (hidden > 0)
      out += fmt::format("    ({} allocator {} not shown)\n", hidden, plural(hidden, "frame", "frames"));
    out += lines;
  }
  if (shown < history.live_groups.size()) {
    out += fmt::format("\n... and {} smaller call stacks\n", history.live_groups.size() - shown);
  }
  return out;
}

}  // namespace allocation_report
