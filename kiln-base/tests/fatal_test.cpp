// The exit for faults that cannot be handled.

#include "kiln_base/fatal.hpp"

#include <gtest/gtest.h>

#include "kiln_error_set/io_error.hpp"

namespace kiln_base {
namespace {

// Both checks read the child process from outside: its exit status and its standard error. The
// anchored pattern leaves no room for output around the single line.
TEST(FatalDeathTest, WritesTheMessageAndTheErrorThenExitsWith101) {
  EXPECT_EXIT(fatal("Failed to create runtime", kiln_error_set::IoError::other("no more threads")),
              testing::ExitedWithCode(101), "^Failed to create runtime: no more threads\n$");
}

TEST(FatalTest, ReportFaultWritesTheSameLineAndReturns) {
  testing::internal::CaptureStderr();
  // The capture works within this process because the call returns; an exit would end the test
  // before the comparison.
  report_fault("Failed to build compute pool", kiln_error_set::StringError("out of threads"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to build compute pool: out of threads\n");
}

}  // namespace
}  // namespace kiln_base
