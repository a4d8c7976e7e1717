// The allocator as a program sees it: the once-per-process choice of heap and
// tracking, and the dump that tracking leaves. Each case runs a child (the
// allocator_probe helper) in its own temporary working directory, with KILN_ALLOCATOR set for that child
// only, and reads what it printed and the "allocations.dmp" it left.

#include "kiln_base/allocator.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_base/environment.hpp"
#include "kiln_testing/allocation_dump.hpp"
#include "kiln_testing/child_process.hpp"
#include "kiln_testing/fixtures.hpp"

namespace kiln_base {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultHeap = KILN_ALLOCATOR_DEFAULT_HEAP;
constexpr std::size_t kSentinelSize = 7777;

struct ChildResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
  std::map<std::string, std::string> values;  // "name=value" lines of out
};

std::map<std::string, std::string> parse_values(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// Runs `program` with `arguments` in `working_dir`, with KILN_ALLOCATOR set
// to `allocator` (removed when nullopt) and `extra_env` added.
ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      std::optional<std::string> allocator, const fs::path& working_dir,
                      const std::map<std::string, std::string>& extra_env = {}) {
  kiln_testing::Command command{.argv = {program}, .env = extra_env, .working_dir = working_dir};
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  // The probe asks for a block it cannot have, on purpose; the sanitizers
  // must answer with null, as the heaps do, instead of stopping it.
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    std::string options = "allocator_may_return_null=1";
    if (const auto inherited = kiln_base::read_env(name)) {
      // Appended in two steps: g++ 12 at -O3 misreads `":" + std::string(...)`
      // as an overlapping copy and warns (-Wrestrict).
      options += ':';
      options += *inherited;
    }
    command.env[name] = options;
  }
  // Every KILN_ variable of the test is left out; this is the one the child gets.
  if (allocator) command.env["KILN_ALLOCATOR"] = *allocator;

  const kiln_testing::Outcome outcome = kiln_testing::run_process(command, std::chrono::seconds(30));
  ChildResult result;
  result.status = outcome.status;
  result.out = outcome.out;
  result.err = outcome.err;
  result.values = parse_values(result.out);
  return result;
}

ChildResult run_probe(const std::vector<std::string>& arguments, std::optional<std::string> allocator,
                      const fs::path& working_dir) {
  return run_child(KILN_ALLOCATOR_PROBE, arguments, std::move(allocator), working_dir);
}

std::uint64_t address_of(const ChildResult& child, const std::string& name) {
  const auto found = child.values.find(name);
  if (found == child.values.end()) {
    ADD_FAILURE() << "the child printed no " << name;
    return 0;
  }
  return std::stoull(found->second, nullptr, 16);
}

struct SelectionCase {
  const char* name;
  std::optional<std::string> value;
  std::string backend;
  bool tracking;
};

TEST(AllocatorSelectionPosixTest, KilnAllocatorChoosesHeapAndTrackingOncePerProcess) {
  const SelectionCase cases[] = {
      {"unset", std::nullopt, "default", false},
      {"empty", "", "default", false},
      {"system", "system", "system", false},
      {"tracking", "tracking", "default", true},
      {"systemtracking", "systemtracking", "system", true},
      {"tracking,system", "tracking,system", "system", true},
      {"SYSTEM", "SYSTEM", "default", false},
      {"Tracking", "Tracking", "default", false},
  };
  for (const SelectionCase& row : cases) {
    SCOPED_TRACE(row.name);
    kiln_testing::TempDir dir;
    const ChildResult child = run_probe({"report"}, row.value, dir.path());
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.values.at("backend"), row.backend);
    EXPECT_EQ(child.values.at("tracking"), row.tracking ? "1" : "0");
    // The heap that actually served a C++ block; and malloc stays the C
    // library's even though mimalloc is linked in.
    EXPECT_EQ(child.values.at("new_heap"), row.backend == "system" ? "system" : kDefaultHeap);
    EXPECT_EQ(child.values.at("malloc_heap"), "system");
    EXPECT_EQ(fs::exists(dir / kAllocationDumpName), row.tracking);
    EXPECT_TRUE(child.err.empty()) << child.err;
  }
}

TEST(AllocatorSelectionPosixTest, ChangingTheVariableLaterHasNoEffect) {
  // The probe allocates, then sets KILN_ALLOCATOR=systemtracking in its own
  // environment, then allocates and reports again.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("system")}) {
    SCOPED_TRACE(value.value_or("(unset)"));
    kiln_testing::TempDir dir;
    const ChildResult child = run_probe({"report-after-change"}, value, dir.path());
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.values.at("backend"), value ? "system" : "default");
    EXPECT_EQ(child.values.at("tracking"), "0");
    EXPECT_EQ(child.values.at("new_heap"), value ? "system" : kDefaultHeap);
    EXPECT_FALSE(fs::exists(dir / kAllocationDumpName));
  }
}

class TrackingPosixTest : public testing::TestWithParam<const char*> {};

struct Expected {
  std::uint64_t address;
  std::uint64_t size;
};

TEST_P(TrackingPosixTest, DumpHoldsExactlyTheProgramsEventsInOrder) {
  kiln_testing::TempDir dir;
  const ChildResult child = run_probe({"scenario"}, GetParam(), dir.path());
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_EQ(child.values.at("zeroed_is_zero"), "1");
  EXPECT_EQ(child.values.at("grow_kept"), "1");
  EXPECT_EQ(child.values.at("failed_realloc_null"), "1");
  EXPECT_EQ(address_of(child, "aligned_new") % 64, 0u);

  const kiln_testing::AllocationDump dump = kiln_testing::read_allocation_dump(dir / kAllocationDumpName);
  kiln_testing::expect_well_formed(dump);

  // Everything the scenario did, from its first allocation to the sentinel.
  // The tracker starts during the first one and its queue grows throughout;
  // none of that, nor anything of the writer thread, may show up in between.
  const std::uint64_t first = address_of(child, "first");
  const std::uint64_t grow_from = address_of(child, "grow_from");
  const std::uint64_t grow_to = address_of(child, "grow_to");
  const std::vector<Expected> expected = {
      {first, 1111},
      {address_of(child, "zeroed"), 2222},  // allocate zeroed: the requested size
      {grow_from, 100},
      {grow_from, kReleasedSize},  // a reallocation: release, then allocation
      {grow_to, 5000},
      // The failed reallocation to a huge size records nothing.
      {address_of(child, "aligned_new"), 192},
      {address_of(child, "array_new"), 33 * sizeof(std::uint32_t)},
      {address_of(child, "nothrow_new"), 77},
      {address_of(child, "marker"), 5555},
      {address_of(child, "aligned_new"), kReleasedSize},
      {address_of(child, "array_new"), kReleasedSize},
      {address_of(child, "nothrow_new"), kReleasedSize},
      {grow_to, kReleasedSize},
      {address_of(child, "zeroed"), kReleasedSize},
      {first, kReleasedSize},
      {address_of(child, "marker"), kReleasedSize},
  };
  // Nothing in the probe allocates before its scenario starts, so its first
  // allocation is the one that started the tracker.
  ASSERT_GE(dump.records.size(), expected.size() + 1);
  EXPECT_EQ(dump.records[0].address, first);
  for (std::size_t index = 0; index < expected.size(); ++index) {
    SCOPED_TRACE(testing::Message() << "record " << index);
    EXPECT_EQ(dump.records[index].address, expected[index].address);
    EXPECT_EQ(dump.records[index].size, expected[index].size);
  }
  EXPECT_EQ(dump.records[expected.size()].size, kSentinelSize);

  // The two records of a reallocation share one call stack.
  EXPECT_EQ(dump.records[3].stack, dump.records[4].stack);
  // One thread's records are in time order.
  for (std::size_t index = 1; index <= expected.size(); ++index) {
    EXPECT_LE(dump.records[index - 1].time_us, dump.records[index].time_us) << "record " << index;
  }
}

TEST_P(TrackingPosixTest, StackStartsInTheAllocatorAndRunsOutwards) {
  kiln_testing::TempDir dir;
  const ChildResult child = run_probe({"scenario"}, GetParam(), dir.path());
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  // The probe names the frames of its marker allocation, made by
  // probe_marker_allocation, called from probe_run_scenario. The stack
  // capture and the recording step are left out, so the first slot is the
  // tracked half of the entry point; the entry point itself may follow it or
  // may have jumped there, depending on optimisation.
  const std::string& text = child.values.at("marker_frames");
  std::istringstream names(text);
  std::vector<std::string> frames;
  for (std::string name; names >> name;) frames.push_back(name);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], "_ZN9kiln_base9allocator16tracked_allocateERKNS0_7BackendEmm") << text;
  std::size_t caller = 1;
  if (caller < frames.size() && frames[caller] == "_ZN9kiln_base8allocateEmm") ++caller;
  ASSERT_LT(caller + 1, frames.size()) << text;
  EXPECT_EQ(frames[caller], "probe_marker_allocation") << text;
  EXPECT_EQ(frames[caller + 1], "probe_run_scenario") << text;
}

TEST_P(TrackingPosixTest, RecordsFromManyThreadsAreAllKept) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  kiln_testing::TempDir dir;
  const ChildResult child =
      run_probe({"threads", std::to_string(kThreads), std::to_string(kRounds)}, GetParam(), dir.path());
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  const kiln_testing::AllocationDump dump = kiln_testing::read_allocation_dump(dir / kAllocationDumpName);
  kiln_testing::expect_well_formed(dump);

  std::map<std::uint64_t, int> allocations_by_size;
  std::set<std::uint64_t> thread_blocks;
  int thread_releases = 0;
  for (const AllocationRecord& record : dump.records) {
    if (record.is_release()) {
      thread_releases += thread_blocks.erase(record.address) != 0;
      continue;
    }
    if (record.size >= 2000 && record.size < 2000 + kThreads) {
      ++allocations_by_size[record.size];
      thread_blocks.insert(record.address);
    }
  }
  for (int index = 0; index < kThreads; ++index) {
    EXPECT_EQ(allocations_by_size[2000 + static_cast<std::uint64_t>(index)], kRounds) << "thread " << index;
  }
  EXPECT_EQ(thread_releases, kThreads * kRounds);
}

// The runtime's coroutine frames are allocations of the program like any
// other: tracking sees them, and they come from the chosen heap.
TEST_P(TrackingPosixTest, TheRuntimesCoroutineFramesAreRecorded) {
  kiln_testing::TempDir dir;
  const ChildResult child = run_probe({"coroutine"}, GetParam(), dir.path());
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_EQ(child.values.at("frame_recorded"), "1");
}

INSTANTIATE_TEST_SUITE_P(Heaps, TrackingPosixTest, testing::Values("tracking", "systemtracking"),
                         [](const testing::TestParamInfo<const char*>& row) {
                           return std::string(row.param) == "tracking" ? "DefaultHeap" : "SystemHeap";
                         });

// Directories where the dump cannot be created: /proc refuses new files even
// to root, and a read-only directory refuses them to everyone else.
std::vector<fs::path> unwritable_directories(const kiln_testing::TempDir& scratch) {
  std::vector<fs::path> directories{"/proc"};
  const fs::path read_only = scratch / "read-only";
  fs::create_directory(read_only);
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(read_only.c_str(), W_OK) != 0) directories.push_back(read_only);
  return directories;
}

TEST(UnwritableDirectoryPosixTest, ProgramsRunOnSilently) {
  kiln_testing::TempDir scratch;
  for (const fs::path& directory : unwritable_directories(scratch)) {
    SCOPED_TRACE(directory.string());
    const ChildResult probe = run_probe({"churn"}, "tracking", directory);
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.out, "churn=done\n");
    EXPECT_EQ(probe.err, "");
    EXPECT_FALSE(fs::exists(directory / kAllocationDumpName));
  }
}

TEST(DumpLinkPosixTest, ALinkInTheDumpsPlaceIsNotFollowedAndTrackingStaysSilent) {
  // The working directory may be one that others can write: a link planted
  // as the dump would have tracking create or overwrite what it names.
  kiln_testing::TempDir scratch;
  const fs::path outside = scratch / "outside";
  fs::create_directory(outside);
  kiln_testing::write_file(outside / "precious", "keep me");
  struct Case {
    std::string_view name;
    fs::path target;
  };
  const Case cases[] = {
      {"dangling", outside / "never-created"},
      {"to a file", outside / "precious"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const fs::path directory = scratch / ("work-" + std::string(row.name.substr(0, 4)));
    fs::create_directory(directory);
    fs::create_symlink(row.target, directory / kAllocationDumpName);

    const ChildResult probe = run_probe({"churn"}, "tracking", directory);
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.out, "churn=done\n");
    EXPECT_EQ(probe.err, "");
    EXPECT_TRUE(fs::is_symlink(directory / kAllocationDumpName));
    EXPECT_FALSE(fs::exists(outside / "never-created"));
    EXPECT_EQ(kiln_testing::read_file(outside / "precious"), "keep me");
  }
}

}  // namespace
}  // namespace kiln_base
