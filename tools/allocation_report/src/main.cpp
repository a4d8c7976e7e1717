// allocation_report: reads an allocation dump written by the tracking
// allocator (KILN_ALLOCATOR=tracking) and prints what it holds; optionally
// names the frames from the program that wrote it and draws the live bytes
// over time as an SVG chart.
//
//   allocation_report [--binary PROGRAM] [--svg FILE] [--top N] [--allocator-frames] [DUMP]

#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "allocation_history.hpp"
#include "dump_reader.hpp"
#include "frame_symbols.hpp"
#include "live_bytes_plot.hpp"
#include "report_text.hpp"

namespace {

// Parses the command line, reads the dump, replays its records into a history and prints the
// report. With --binary, names for the frames to be listed are looked up first; with --svg, the
// chart is written after the report. Failing to name frames does not end the run: the reason is
// passed on through the report options and printed with the rest. The exit status is 2 for bad
// arguments, 1 when the dump cannot be read or the chart cannot be written, and 0 otherwise.
constexpr char kUsage[] =
    "usage: allocation_report [--binary PROGRAM] [--svg FILE] [--top N] [--allocator-frames] [DUMP]\n"
    "  DUMP                 the dump to read (default: allocations.dmp)\n"
    "  --binary PROGRAM     the program that wrote it, to name frames with nm and addr2line\n"
    "  --svg FILE           also write a chart of live bytes over time\n"
    "  --top N              call stacks of live blocks to list (default: 10)\n"
    "  --allocator-frames   keep the allocator's own frames in the stacks\n";

struct Arguments {
  std::string dump = "allocations.dmp";
  std::optional<std::string> binary;
  std::optional<std::string> svg;
  std::size_t top = 10;
  bool allocator_frames = false;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments arguments;
  bool dump_given = false;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    // An option that needs a value but comes last matches no branch below, so it ends in the final
    // one and brings up the usage.
    const bool has_value = index + 1 < argc;
    if (argument == "--binary" && has_value) {
      arguments.binary = argv[++index];
    } else if (argument == "--svg" && has_value) {
      arguments.svg = argv[++index];
    } else if (argument == "--top" && has_value) {
      const std::string_view value = argv[++index];
      // The number must take up the whole text: "10x" stops at the x and is refused, as are "-1"
      // and a value too large for size_t. 0 is accepted and lists no stacks.
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), arguments.top);
      if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    } else if (argument == "--allocator-frames") {
      arguments.allocator_frames = true;
    } else if (!argument.starts_with("--") && !dump_given) {
      arguments.dump = std::string(argument);
      dump_given = true;
    } else {
      return std::nullopt;
    }
  }
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> arguments = parse_arguments(argc, argv);
  if (!arguments) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const auto dump = allocation_report::read_dump(arguments->dump);
  if (!dump) {
    fmt::print(stderr, "allocation_report: {}\n", dump.error());
    return 1;
  }
  const allocation_report::AllocationHistory history = allocation_report::replay(dump->records);

  allocation_report::ReportOptions options;
  options.dump_name = arguments->dump;
  options.top_groups = arguments->top;
  options.allocator_frames = arguments->allocator_frames;
  // Declared out here because options.names only points at it: the names have to live until
  // format_report has run.
  std::optional<allocation_report::FrameNames> names;
  if (arguments->binary) {
    // Only the frames of the stacks the report lists need names.
    std::set<std::uint64_t> frames;
    for (std::size_t index = 0; index < std::min(arguments->top, history.live_groups.size()); ++index) {
      for (std::uint64_t frame : history.live_groups[index].stack) {
        // Zero marks an unused slot of the stack, not an address to look up.
        if (frame != 0) frames.insert(frame);
      }
    }
    auto named = allocation_report::name_frames(*arguments->binary, dump->records, frames);
    if (named) {
      names = std::move(*named);
      options.names = &*names;
    } else {
      options.names_error = named.error();
    }
  }
  fmt::print("{}", allocation_report::format_report(*dump, history, options));

  if (arguments->svg) {
    std::ofstream out(*arguments->svg, std::ios::binary | std::ios::trunc);
    out << allocation_report::render_live_bytes_svg(history, "Live bytes: " + arguments->dump);
    // Closing flushes what is still buffered, so the check below catches a late write error as
    // well as a file that never opened.
    out.close();
    if (!out) {
      fmt::print(stderr, "allocation_report: could not write {}\n", *arguments->svg);
      return 1;
    }
    fmt::print("chart written to {}\n", *arguments->svg);
  }
  return 0;
}
