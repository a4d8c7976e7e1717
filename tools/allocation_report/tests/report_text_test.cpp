// The text report: counts, the cut-short notice, and live stacks with the
// allocator's own frames left out.

#include "report_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace allocation_report {
namespace {

// Pins the exact wording of the text report by feeding hand-filled structures to the formatter and
// comparing strings. The number test covers digit grouping; the report test builds one dump,
// history and name table, then formats them three times while changing the same options object, so
// each step inherits the settings left by the one before.
TEST(ReportTextTest, DigitsAreGroupedInThousands) {
  // 999 and 1000 straddle the first separator, 123456 must not gain a leading comma, and 1234567
  // needs two.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {123456, "123,456"}, {1234567, "1,234,567"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(group_digits(value), text);
}

TEST(ReportTextTest, ReportListsCountsAndNamedLiveStacks) {
  DumpContents dump;
  // Only the record count reaches the expected text; the totals come from the history below.
  dump.records.resize(4);
  dump.ignored_bytes = 40;
  AllocationHistory history;
  history.allocations = 3;
  history.releases = 1;
  history.peak_live_bytes = 2048;
  history.peak_time_us = 1500;
  history.end_time_us = 3000;
  history.live_bytes = 2000;
  history.live_blocks = 2;
  // The groups add up to the totals above: 1500 + 500 = 2000 bytes, 1 + 1 = 2 blocks. Zero entries
  // after the last address print no line.
  history.live_groups = {LiveGroup{{0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0}, 1500, 1},
                         LiveGroup{{0x10, 0x50, 0, 0, 0, 0, 0, 0}, 500, 1}};
  FrameNames names;
  names.names[0x10] = FrameText{
      "kiln_base::allocator::tracked_allocate(kiln_base::allocator::Backend const&, unsigned long, unsigned "
      "long)",
      "/src/entry_points.cpp:80"};
  names.names[0x20] = FrameText{"operator new(unsigned long)", "/src/global_new_delete.cpp:38"};
  names.names[0x30] = FrameText{"load_token_map()", "/src/kiln-credential/token_map.cpp:120"};
  // 0x40 is left unnamed so that it prints as outside the program, and the empty location here
  // must leave no parentheses after main.
  names.names[0x50] = FrameText{"main", ""};

  ReportOptions options;
  options.names = &names;
  const std::string report = format_report(dump, history, options);
  const std::string expected =
      "allocations.dmp: 4 records read\n"
      "  ignored 40 bytes at the end: a record cut short when the process ended\n"
      "allocations: 3\n"
      "releases:    1\n"
      "peak live:   2,048 bytes (2.0 KiB) at 1.500 ms\n"
      "live at the end (3.000 ms): 2,000 bytes in 2 blocks, from 2 call stacks\n"
      "\n"
      "#1 1,500 bytes in 1 block\n"
      "    (2 allocator frames not shown)\n"
      "    load_token_map()  (token_map.cpp:120)\n"
      "    0x40  (outside the program)\n"
      "\n"
      "#2 500 bytes in 1 block\n"
      "    (1 allocator frame not shown)\n"
      "    main\n";
  EXPECT_EQ(report, expected);

  options.allocator_frames = true;
  // Two groups with a limit of one leave 2 - 1 = 1 for the closing line.
  options.top_groups = 1;
  const std::string everything = format_report(dump, history, options);
  EXPECT_NE(everything.find("    operator new(unsigned long)  (global_new_delete.cpp:38)\n"),
            std::string::npos);
  EXPECT_NE(everything.find("... and 1 smaller call stacks"), std::string::npos);

  // Without the program, every frame is an address and none is left out.
  options.names = nullptr;
  // Turned off again so that the missing names alone, not this flag, keep 0x10 and 0x20 in the
  // listing.
  options.allocator_frames = false;
  const std::string unnamed = format_report(dump, history, options);
  EXPECT_NE(unnamed.find("#1 1,500 bytes in 1 block\n    0x10\n    0x20\n    0x30\n    0x40\n"),
            std::string::npos)
      << unnamed;
}

}  // namespace
}  // namespace allocation_report
