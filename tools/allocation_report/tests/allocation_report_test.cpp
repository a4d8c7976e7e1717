// allocation_report end to end: the allocator's probe program writes a real
// dump, and the tool reads it, names its frames from the probe and draws it.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_base/environment.hpp"
#include "kiln_testing/child_process.hpp"
#include "kiln_testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;

using CommandRun = kiln_testing::Outcome;

// Runs `argv` in `dir` with `env` laid over the test's environment (less its
// KILN_ variables).
CommandRun run_in(const fs::path& dir, std::vector<std::string> argv,
                  std::map<std::string, std::string> env = {}) {
  return kiln_testing::run_process({.argv = std::move(argv), .env = std::move(env), .working_dir = dir});
}

// The sanitizer options of the test with `allocator_may_return_null=1` in
// front: the probe asks for a block it cannot have, on purpose.
std::string allowing_null(const char* name) {
  std::string options = "allocator_may_return_null=1";
  if (const auto inherited = kiln_base::read_env(name)) {
    options += ':';
    options += *inherited;
  }
  return options;
}

class AllocationReportTest : public testing::Test {
 protected:
  void SetUp() override {
    const CommandRun probe = run_in(dir_.path(), {KILN_ALLOCATOR_PROBE, "scenario"},
                                    {{"KILN_ALLOCATOR", "tracking"},
                                     {"ASAN_OPTIONS", allowing_null("ASAN_OPTIONS")},
                                     {"TSAN_OPTIONS", allowing_null("TSAN_OPTIONS")}});
    ASSERT_EQ(probe.status, 0) << probe.out << probe.err;
    dump_ = kiln_testing::read_file(dir_ / "allocations.dmp");
    ASSERT_FALSE(dump_.empty());
  }

  // The report tool on `arguments`, without the tracking the probe had.
  CommandRun report(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{KILN_ALLOCATION_REPORT};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_in(dir_.path(), std::move(argv));
  }

  kiln_testing::TempDir dir_;
  std::string dump_;
};

TEST_F(AllocationReportTest, ReportNamesTheProbesLiveBlocksAndDrawsTheChart) {
  const CommandRun run = report({"--binary", KILN_ALLOCATOR_PROBE, "--svg", "live.svg", "allocations.dmp"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::size_t records = dump_.size() / 96;
  EXPECT_NE(run.out.find("allocations.dmp: " + std::to_string(records) + " records read\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("ignored"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("not named"), std::string::npos) << run.out;
  // The sentinel block, allocated last and never released, is live at the
  // end; its stack runs through the scenario into main.
  EXPECT_NE(run.out.find("7,777 bytes in 1 block"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("probe_run_scenario"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("main"), std::string::npos) << run.out;
  // The allocator's own frames are left out.
  EXPECT_EQ(run.out.find("tracked_allocate"), std::string::npos) << run.out;

  const std::string svg = kiln_testing::read_file(dir_ / "live.svg");
  EXPECT_TRUE(svg.starts_with("<svg ")) << svg.substr(0, 100);
  EXPECT_NE(svg.find("<polyline"), std::string::npos);
}

TEST_F(AllocationReportTest, DumpCutShortIsReadUpToTheLastWholeRecord) {
  kiln_testing::write_file(dir_ / "cut.dmp", dump_.substr(0, dump_.size() - 40));
  const CommandRun run = report({"cut.dmp"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t records = dump_.size() / 96 - 1;
  EXPECT_NE(run.out.find("cut.dmp: " + std::to_string(records) + " records read\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("ignored 56 bytes at the end"), std::string::npos) << run.out;
}

TEST_F(AllocationReportTest, UnreadableDumpFailsNamingIt) {
  const CommandRun missing = report({"no-such.dmp"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no-such.dmp"), std::string::npos) << missing.err;
}

TEST_F(AllocationReportTest, BadArgumentsFailWithTheUsage) {
  const CommandRun bad = report({"--top", "many"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("usage: allocation_report")) << bad.err;
}

}  // namespace
