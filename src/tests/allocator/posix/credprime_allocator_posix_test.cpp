// The command under allocation tracking: with KILN_ALLOCATOR asking for it,
// credprime says exactly what it says without, and the dump it leaves is well
// formed; where no dump can be made, tracking stays silent.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_base/allocator.hpp"
#include "kiln_testing/allocation_dump.hpp"
#include "kiln_testing/child_process.hpp"
#include "kiln_testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;

// credprime with `arguments` in `working_dir`, KILN_ALLOCATOR set to
// `allocator` (left out when nullopt) and `env` added.
kiln_testing::Outcome run_credprime(const std::vector<std::string>& arguments,
                                    std::optional<std::string> allocator, const fs::path& working_dir,
                                    std::map<std::string, std::string> env = {}) {
  kiln_testing::Command command{.argv = {CREDPRIME_PATH}, .env = std::move(env), .working_dir = working_dir};
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  if (allocator) command.env["KILN_ALLOCATOR"] = *allocator;
  return kiln_testing::run_process(command, std::chrono::seconds(30));
}

TEST(CredprimeTrackingPosixTest, WhereNoDumpCanBeMadeTheCommandSaysWhatItSaysWithout) {
  // /proc refuses new files even to root; a read-only directory refuses them
  // to everyone else.
  kiln_testing::TempDir scratch;
  std::vector<fs::path> directories{"/proc"};
  const fs::path read_only = scratch / "read-only";
  fs::create_directory(read_only);
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(read_only.c_str(), W_OK) != 0) directories.push_back(read_only);

  for (const fs::path& directory : directories) {
    SCOPED_TRACE(directory.string());
    const kiln_testing::Outcome untracked = run_credprime({}, std::nullopt, scratch.path());
    const kiln_testing::Outcome tracked = run_credprime({}, "systemtracking", directory);
    EXPECT_EQ(tracked.status, untracked.status);
    EXPECT_EQ(tracked.err, untracked.err);
    EXPECT_EQ(tracked.out, untracked.out);
    EXPECT_FALSE(fs::exists(directory / kiln_base::kAllocationDumpName));
  }
}

TEST(CredprimeTrackingPosixTest, RunLeavesAWellFormedDump) {
  // credprime stops when the process ends, and records still queued then are
  // lost; a short run may end before its writer has written anything, so
  // several runs are allowed to show that records arrive. The run without
  // arguments ends within microseconds of its first allocation: on a busy
  // machine its writer gets to write in about one run of five, so the runs
  // allowed are many (they stop at the first that shows records). A run that
  // never allocates creates no dump at all.
  constexpr int kAttempts = 60;
  const std::vector<std::vector<std::string>> argument_lists = {
      {},
      {"https://auth.example.com/", "repo", "alice@example.com", "not-a-real-token", "example.com"},
  };
  bool any_dump = false;
  for (const auto& arguments : argument_lists) {
    SCOPED_TRACE(testing::Message() << arguments.size() << " arguments");
    bool dumped = false;
    std::size_t most_records = 0;
    for (int attempt = 0; attempt < kAttempts && most_records == 0; ++attempt) {
      kiln_testing::TempDir dir;
      const std::map<std::string, std::string> store_env = {{"KILN_AUTH_PATH", (dir / "store").string()},
                                                            {"KILN_AUTH_STORE", "fallback"}};
      const kiln_testing::Outcome untracked = run_credprime(arguments, std::nullopt, dir.path(), store_env);
      const kiln_testing::Outcome tracked = run_credprime(arguments, "tracking", dir.path(), store_env);
      EXPECT_EQ(tracked.status, untracked.status);
      EXPECT_EQ(tracked.err, untracked.err);
      const fs::path dump_path = dir / kiln_base::kAllocationDumpName;
      if (!fs::exists(dump_path)) continue;
      dumped = true;
      const kiln_testing::AllocationDump dump = kiln_testing::read_allocation_dump(dump_path);
      kiln_testing::expect_well_formed(dump);
      most_records = std::max(most_records, dump.records.size());
    }
    if (dumped) {
      EXPECT_GT(most_records, 0u);
    }
    any_dump = any_dump || dumped;
  }
  if (!any_dump) GTEST_SKIP() << "credprime made no C++ allocation in any run, so it left no dump";
}

}  // namespace
