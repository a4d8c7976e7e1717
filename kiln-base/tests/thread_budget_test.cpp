// The thread budget, the thread-count parser and the sizes of the shared
// runtime and the compute pool, for machines of any size.

#include "kiln_base/thread_budget.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "kiln_testing/fixtures.hpp"

namespace kiln_base {
namespace {

// An environment made of a fixed table, so sizes can be checked for any
// processor count without touching the process's own variables.
EnvironmentReader environment_of(std::map<std::string, std::string, std::less<>> variables) {
  // The closure owns the map it was given, so the reader stays usable after the argument of
  // `environment_of` is gone, as when the call itself is passed straight to `thread_budget_for`.
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    // An absent name gives `std::nullopt`, while a name set to "" gives an empty string. The
    // tables below rely on that difference to test both cases.
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

TEST(ThreadCountTest, ParsesOnlyPlainPositiveDecimals) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> expected;
  };
  // The limit is on the value and not on the number of digits: 31 characters that are mostly
  // leading zeros still give 18, while 2^64 is one too large. The 2^64 - 1 row needs a 64-bit
  // `std::size_t`.
  const Case cases[] = {
      {"8", 8},
      {"+8", 8},
      {"007", 7},
      {"1", 1},
      {"18446744073709551615", 18446744073709551615u},  // 2^64 - 1
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"000", std::nullopt},
      {"-8", std::nullopt},
      {"-0", std::nullopt},
      {" 8", std::nullopt},
      {"8 ", std::nullopt},
      {"8x", std::nullopt},
      {"0x8", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++8", std::nullopt},
      {"8.0", std::nullopt},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"99999999999999999999", std::nullopt},
      {"0000000000000000000000000000018", 18},
  };
  for (const Case& row : cases) {
    // The quotes make a leading or trailing space visible in a failure, which is all that tells "
    // 8" and "8 " from "8".
    SCOPED_TRACE(testing::Message() << "text \"" << row.text << '"');
    // Compares optionals, so a parser that answered 0 for "0" or for unusable text would fail
    // here: 0 and `std::nullopt` are not equal.
    EXPECT_EQ(parse_thread_count(row.text), row.expected);
  }
}

TEST(ThreadCountTest, ReadsTheProcessEnvironment) {
  {
    // Each value has its own block, so one `ScopedEnv` is destroyed before the next is made for
    // the same variable.
    kiln_testing::ScopedEnv variable("KILN_TEST_THREAD_COUNT", "+12");
    EXPECT_EQ(thread_count_from_env("KILN_TEST_THREAD_COUNT"), 12u);
  }
  {
    kiln_testing::ScopedEnv variable("KILN_TEST_THREAD_COUNT", "12 ");
    EXPECT_EQ(thread_count_from_env("KILN_TEST_THREAD_COUNT"), std::nullopt);
  }
  {
    // Not valid UTF-8: counts as unset, like any other unusable value.
    kiln_testing::ScopedEnv variable("KILN_TEST_THREAD_COUNT", "1\xff");
    EXPECT_EQ(thread_count_from_env("KILN_TEST_THREAD_COUNT"), std::nullopt);
  }
  kiln_testing::ScopedEnv unset("KILN_TEST_THREAD_COUNT", std::nullopt);
  EXPECT_EQ(thread_count_from_env("KILN_TEST_THREAD_COUNT"), std::nullopt);
}

TEST(ThreadBudgetTest, MatchesTheTableForEveryMachineAndCap) {
  struct Case {
    std::size_t processors;
    std::optional<std::string> cap;
    ThreadBudget expected;
  };
  // Without a cap the rows follow P workers, 2P + 2 blocking threads up to 128, and P - 1 compute
  // threads, none below 2. For P = 8 that is 8 + 18 + 7 = 33. A lower cap shrinks the three
  // roughly in proportion: under 16 the exact shares are about 3.9, 8.7 and 3.4, and the row
  // expects 4, 9 and 3, which use up the cap exactly.
  const Case cases[] = {
      {8, std::nullopt, {8, 18, 7}},
      {8, "16", {4, 9, 3}},
      {8, "12", {3, 6, 3}},
      {8, "40", {8, 18, 7}},  // at or above the uncapped total of 33
      {8, "33", {8, 18, 7}},
      {8, "32", {8, 17, 7}},
      {8, "8", {2, 4, 2}},
      {4, "6", {2, 2, 2}},
      {4, "3", {2, 2, 2}},  // every pool keeps 2, above the cap
      {64, std::nullopt, {64, 128, 63}},
      {64, "64", {16, 32, 16}},
      {1, std::nullopt, {2, 4, 2}},
      {0, std::nullopt, {2, 4, 2}},  // no count reported: taken as 1
      {2, std::nullopt, {2, 6, 2}},
      {63, std::nullopt, {63, 128, 62}},  // 2P + 2 = 128 exactly
      {100, std::nullopt, {100, 128, 99}},
      // Invalid or zero caps count as no cap.
      {8, "0", {8, 18, 7}},
      {8, "-16", {8, 18, 7}},
      {8, " 16", {8, 18, 7}},
      {8, "", {8, 18, 7}},
      {8, "+16", {4, 9, 3}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(testing::Message() << row.processors << " processors, KILN_MAX_THREADS "
                                    << row.cap.value_or("unset"));
    std::map<std::string, std::string, std::less<>> variables;
    // An unset cap leaves the variable out of the table altogether, so the row with "" stays a
    // case of its own.
    if (row.cap) variables.emplace("KILN_MAX_THREADS", *row.cap);
    const ThreadBudget budget = thread_budget_for(row.processors, environment_of(variables));
    EXPECT_EQ(budget.worker, row.expected.worker);
    EXPECT_EQ(budget.blocking, row.expected.blocking);
    EXPECT_EQ(budget.compute, row.expected.compute);
  }
}

TEST(ThreadBudgetTest, ACappedBudgetNeverExceedsTheCapUnlessEveryPoolIsAtItsMinimum) {
  // The range runs past 63 processors, where 2P + 2 reaches the limit of 128, and the caps run
  // from far below the uncapped total to above it on the smaller machines. At 64 processors that
  // total is 255, so caps on both sides of it are tried.
  for (std::size_t processors = 1; processors <= 130; ++processors) {
    for (std::size_t cap = 1; cap <= 300; ++cap) {
      const ThreadBudget budget =
          thread_budget_for(processors, environment_of({{"KILN_MAX_THREADS", std::to_string(cap)}}));
      const std::size_t total = budget.worker + budget.blocking + budget.compute;
      ASSERT_GE(budget.worker, 2u);
      ASSERT_GE(budget.blocking, 2u);
      ASSERT_GE(budget.compute, 2u);
      ASSERT_LE(budget.blocking, 128u);
      // Three pools of at least 2 threads need 6. From there on the cap must hold; below it the
      // minimums win and the total is exactly 6, even for a cap of 1.
      if (cap >= 6) {
        ASSERT_LE(total, cap) << processors << " processors, cap " << cap;
      } else {
        ASSERT_EQ(total, 6u) << processors << " processors, cap " << cap;
      }
    }
  }
}

TEST(SharedRuntimeSizesTest, APoolsOwnVariableWinsOverTheCap) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string, std::less<>> variables;
    SharedRuntimeSizes expected_runtime;
    std::size_t expected_compute;
  };
  // A pool's own variable replaces that pool's size alone and the others are not recomputed. With
  // a cap of 8 the budget is {2, 4, 2}, so setting 100 workers leaves 4 blocking and 2 compute
  // threads. The 500 in the next row shows that the budget's limit of 128 does not bind an
  // explicit value.
  const Case cases[] = {
      {"no variables", {}, {8, 18}, 7},
      {"worker count set, small cap",
       {{"KILN_WORKER_THREADS", "100"}, {"KILN_MAX_THREADS", "8"}},
       {100, 4},
       2},
      {"every pool set, cap ignored",
       {{"KILN_WORKER_THREADS", "3"},
        {"KILN_BLOCKING_THREADS", "500"},
        {"KILN_COMPUTE_THREADS", "+5"},
        {"KILN_MAX_THREADS", "2"}},
       {3, 500},
       5},
      {"invalid pool values fall back to the capped budget",
       {{"KILN_WORKER_THREADS", "0"},
        {"KILN_BLOCKING_THREADS", "x"},
        {"KILN_COMPUTE_THREADS", "-1"},
        {"KILN_MAX_THREADS", "16"}},
       {4, 9},
       3},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const EnvironmentReader environment = environment_of(row.variables);
    EXPECT_EQ(shared_runtime_sizes_for(8, environment), row.expected_runtime);
    EXPECT_EQ(compute_threads_for(8, environment), row.expected_compute);
  }
}

TEST(ThreadBudgetTest, ThisMachinesBudgetFollowsTheProcessEnvironment) {
  // A cap below 6 forces every pool to its minimum of 2, so the expected budget is the same
  // whatever processor count the test machine has.
  kiln_testing::ScopedEnv cap("KILN_MAX_THREADS", "3");
  // The parentheses around the braced value keep the preprocessor from taking its commas as
  // separators between macro arguments.
  EXPECT_EQ(thread_budget(), (ThreadBudget{2, 2, 2}));
}

}  // namespace
}  // namespace kiln_base
