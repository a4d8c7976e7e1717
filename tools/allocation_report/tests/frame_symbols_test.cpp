// Reading nm and addr2line output, and finding where a program was loaded
// from the first slots of its records.

#include "frame_symbols.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace allocation_report {
namespace {

constexpr char kNmOutput[] =
    "0000000000003f20 0000000000000040 T _ZN9kiln_base8allocateEmm\n"
    "0000000000004000 000000000000008a T _ZN9kiln_base9allocator16tracked_allocateERKNS0_7BackendEmm\n"
    "0000000000004100 0000000000000071 T _ZN9kiln_base9allocator15tracked_releaseERKNS0_7BackendEPvmm\n"
    "0000000000004200 00000000000000a0 T _ZN9kiln_base9allocator23tracked_allocate_zeroedERKNS0_7BackendEmm\n"
    "0000000000004300 00000000000000c0 T _ZN9kiln_base9allocator18tracked_reallocateERKNS0_7BackendEPvmmm\n"
    "0000000000005000 0000000000000010 t probe_helper\n"
    "0000000000008010 B some_flag_without_size\n"
    "not a symbol line\n";

// Return sites inside tracked_allocate and tracked_release.
constexpr std::uint64_t kAllocateSite = 0x4051;
constexpr std::uint64_t kReleaseSite = 0x4133;

kiln_base::AllocationRecord record_from(std::uint64_t first_slot, bool is_release) {
  kiln_base::AllocationRecord record;
  record.address = 0x1000;
  record.size = is_release ? kiln_base::kReleasedSize : 24;
  record.stack[0] = first_slot;
  return record;
}

TEST(FrameSymbolsTest, NmLinesWithAddressSizeTypeAndNameAreKept) {
  const std::vector<SymbolEntry> symbols = parse_nm_output(kNmOutput);
  ASSERT_EQ(symbols.size(), 6u);
  EXPECT_EQ(symbols[1].address, 0x4000u);
  EXPECT_EQ(symbols[1].size, 0x8au);
  EXPECT_EQ(symbols[1].type, 'T');
  EXPECT_EQ(symbols[5].name, "probe_helper");
  EXPECT_EQ(symbols[5].type, 't');
}

TEST(FrameSymbolsTest, LoadBiasPutsFirstSlotsInTheEntryPointOfTheirKind) {
  const std::vector<SymbolEntry> symbols = parse_nm_output(kNmOutput);
  struct Case {
    const char* name;
    std::uint64_t bias;
  };
  const Case cases[] = {{"position-independent", 0x55d4c3a1f000}, {"fixed address", 0}, {"one page", 0x1000}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::vector<kiln_base::AllocationRecord> records = {
        record_from(row.bias + kAllocateSite, false), record_from(row.bias + kReleaseSite, true),
        record_from(row.bias + kAllocateSite, false),
        // A record whose slot lies nowhere useful does not sway the vote.
        record_from(0x7f0000001234, false)};
    EXPECT_EQ(infer_load_bias(symbols, records), std::optional<std::uint64_t>(row.bias));
  }
}

TEST(FrameSymbolsTest, LoadBiasIsNotGuessedWhenTheDumpCannotTell) {
  // Two allocating entry points at the same offset within their pages: a
  // dump of allocations alone fits either one, a page apart.
  const std::vector<SymbolEntry> twins = {
      SymbolEntry{0x4000, 0x80, 'T', "_ZN9kiln_base9allocator16tracked_allocateERKNS0_7BackendEmm"},
      SymbolEntry{0x6000, 0x80, 'T', "_ZN9kiln_base9allocator23tracked_allocate_zeroedERKNS0_7BackendEmm"},
      SymbolEntry{0x7000, 0x80, 'T', "_ZN9kiln_base9allocator15tracked_releaseERKNS0_7BackendEPvmm"}};
  const std::uint64_t bias = 0x55d4c3a1f000;
  const std::vector<kiln_base::AllocationRecord> allocations_only = {record_from(bias + 0x4040, false)};
  EXPECT_EQ(infer_load_bias(twins, allocations_only), std::nullopt);
  // A release settles it.
  const std::vector<kiln_base::AllocationRecord> with_release = {record_from(bias + 0x4040, false),
                                                                 record_from(bias + 0x7020, true)};
  EXPECT_EQ(infer_load_bias(twins, with_release), std::optional<std::uint64_t>(bias));
  // A program without the tracked entry points cannot be placed at all.
  const std::vector<SymbolEntry> unrelated = {SymbolEntry{0x4000, 0x100, 'T', "main"}};
  EXPECT_EQ(infer_load_bias(unrelated, with_release), std::nullopt);
}

TEST(FrameSymbolsTest, Addr2lineOutputIsReadTwoLinesPerAddress) {
  const std::vector<FrameText> frames = parse_addr2line_output(
      "probe_run_scenario\n/src/probe.cpp:42\n"
      "??\n??:0\n"
      "std::vector<int>::push_back(int const&)\n/usr/include/c++/12/bits/stl_vector.h:1287 (discriminator "
      "1)\n",
      4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].function, "probe_run_scenario");
  EXPECT_EQ(frames[0].location, "/src/probe.cpp:42");
  EXPECT_EQ(frames[1].function, "");
  EXPECT_EQ(frames[1].location, "");
  EXPECT_EQ(frames[2].function, "std::vector<int>::push_back(int const&)");
  EXPECT_EQ(frames[2].location, "/usr/include/c++/12/bits/stl_vector.h:1287");
  // Output that ends early leaves the rest unnamed.
  EXPECT_EQ(frames[3].function, "");
}

}  // namespace
}  // namespace allocation_report
