// The token read from standard input: one line ending removed, and what is
// refused.

#include "token_input.hpp"

#include <gtest/gtest.h>

namespace credprime {
namespace {

TEST(TokenInputTest, OneLineEndingIsRemovedAndWhatCannotBeATokenIsRefused) {
  struct Case {
    std::string line;
    std::string token;
    const char* problem;  // a word of the refusal, or null
  };
  const Case cases[] = {
      {"tok\n", "tok", nullptr},
      {"tok\r\n", "tok", nullptr},
      {"tok", "tok", nullptr},
      {"tok\n\n", "tok\n", nullptr},  // one ending only; the line reader stops at the first
      {"t\xc3\xa9\n", "t\xc3\xa9", nullptr},
      {"\n", "", "empty"},
      {"\r\n", "", "empty"},
      {"", "", "empty"},
      {std::string("to\0k\n", 5), std::string("to\0k", 4), "NUL"},
      {"t\xff\n", "t\xff", "UTF-8"},
      {"t\xc3\n", "t\xc3", "UTF-8"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.line));
    std::string token = row.line;
    remove_line_ending(token);
    EXPECT_EQ(token, row.token);
    const auto problem = stdin_token_problem(token);
    if (row.problem == nullptr) {
      EXPECT_FALSE(problem.has_value()) << *problem;
      continue;
    }
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find(row.problem), std::string_view::npos) << *problem;
    EXPECT_NE(problem->find("nothing was changed"), std::string_view::npos) << *problem;
  }
}

}  // namespace
}  // namespace credprime
