// The logging hook's threshold rule and delivery.

#include "kiln_base/logging.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "kiln_testing/fixtures.hpp"

namespace kiln_base {
namespace {

// Counts how often it is formatted, to show that a record above the
// threshold is never formatted.
struct CountingArgument {
  // A pointer, because the count must outlive the temporary argument that each log call is given.
  std::atomic<int>* formatted;
};

}  // namespace
}  // namespace kiln_base

// A specialization of fmt::formatter cannot be declared inside kiln_base, so the namespaces close
// above and reopen below. It has to stand before the first log call that formats the type.
template <>
struct fmt::formatter<kiln_base::CountingArgument> : fmt::formatter<std::string_view> {
  auto format(const kiln_base::CountingArgument& argument, fmt::format_context& context) const {
    // The argument is const but the counter it points to is not, so formatting can still leave a
    // trace.
    ++*argument.formatted;
    return fmt::formatter<std::string_view>::format("counted", context);
  }
};

namespace kiln_base {
namespace {

TEST(LoggingTest, ThresholdAdmitsOnlyRecordsAtOrAboveIt) {
  kiln_testing::LogCapture capture(/*threshold=*/3);
  std::atomic<int> formatted = 0;

  // Level 2 is below the threshold of 3, so the count stays 0: the level is checked before the
  // message is built.
  log(2, "kiln_credential::token_store", "notice {}", CountingArgument{&formatted});
  EXPECT_EQ(formatted.load(), 0);
  EXPECT_TRUE(capture.records().empty());

  // A level equal to the threshold passes: 3 and 4 are both admitted, which brings the count to 2.
  log(3, "t", "at {}", CountingArgument{&formatted});
  log(4, "kiln_credential::token_store", "failure {}", CountingArgument{&formatted});
  EXPECT_EQ(formatted.load(), 2);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 3u);
  EXPECT_EQ(records[1].level, 4u);
  EXPECT_EQ(records[1].target, "kiln_credential::token_store");
  EXPECT_EQ(records[1].message, "failure counted");
}

TEST(LoggingTest, ThresholdZeroDeliversEveryLevel) {
  kiln_testing::LogCapture capture(/*threshold=*/0);
  log(2, "kiln_credential::token_store", "Generated new encryption key");
  log(4, "kiln_credential::token_store", "Failed to find base path: {}", "denied");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 2u);
  EXPECT_EQ(records[0].message, "Generated new encryption key");
  EXPECT_EQ(records[1].message, "Failed to find base path: denied");
}

TEST(LoggingTest, WithoutCallbackRecordsAreFormattedAndDropped) {
  // The default hook carries no callback and a threshold of 0, so the level 2 record below passes
  // the check and is formatted once although nobody receives it.
  const LogHook previous = set_hook(LogHook{});
  std::atomic<int> formatted = 0;
  log(2, "t", "{}", CountingArgument{&formatted});
  EXPECT_EQ(formatted.load(), 1);
  EXPECT_EQ(threshold(), 0u);
  // Puts back the hook that was there, so later tests do not run with the empty one.
  set_hook(previous);
}

TEST(LoggingTest, CallbackMayLogAndReplaceTheHook) {
  kiln_testing::LogCapture outer(/*threshold=*/0);
  int calls = 0;
  // This hook's threshold of 1 replaces the capture's 0, which is how the callback can tell that
  // it sees the new hook.
  const LogHook previous = set_hook(LogHook{[&](std::uint32_t, std::string_view, std::string_view message) {
                                              ++calls;
                                              // Re-entering the hook from a callback must not deadlock.
                                              if (message == "first") {
                                                EXPECT_EQ(threshold(), 1u);
                                                // The nested message is not "first", so the
                                                // recursion ends after one level and the count comes
                                                // to 2.
                                                log(5, "t", "second");
                                              }
                                            },
                                            1});
  log(5, "t", "first");
  EXPECT_EQ(calls, 2);
  // The callback refers to the local counter, so it must be out of the hook before this function
  // returns.
  set_hook(previous);
}

}  // namespace
}  // namespace kiln_base
