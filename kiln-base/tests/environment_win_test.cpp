// The process environment as Unicode text, aimed at the Windows half: its
// UTF-8 to UTF-16 conversion, the empty value that the wide calls report as
// length zero, values longer than the first read buffer, and values that
// are not Unicode. Most cases hold on every platform and run everywhere;
// the ones that only Windows has say so in their names.

#include "kiln_base/environment.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kiln_testing/fixtures.hpp"

namespace kiln_base {
namespace {

constexpr bool kOnWindows = std::filesystem::path::preferred_separator == '\\';
constexpr std::string_view kName = "KILN_TEST_ENVIRONMENT_VALUE";

class EnvironmentTest : public ::testing::Test {
 protected:
  // Restores whatever was there before the test.
  kiln_testing::ScopedEnv restore_{std::string(kName), std::nullopt};
};

TEST_F(EnvironmentTest, UnicodeValuesRoundTrip) {
  const std::string long_value(1000, 'x');
  const std::string values[] = {
      "plain",
      "gr\xc3\xbc\xc3\x9f"
      "e",                                // two-byte sequences
      "\xe6\x97\xa5\xe6\x9c\xac",         // three-byte sequences
      "\xf0\x9d\x84\x9e clef",            // a character outside the basic plane
      "C:\\Users\\u\\AppData\\Local\\x",  // backslashes are just characters
      long_value,                         // longer than a first read buffer
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value.size());
    ASSERT_TRUE(set_env(kName, value));
    EXPECT_EQ(read_env(kName), value);
  }
}

TEST_F(EnvironmentTest, EmptyValueIsSetAndUnsetIsNothing) {
  EXPECT_EQ(read_env(kName), std::nullopt);
  ASSERT_TRUE(set_env(kName, ""));
  EXPECT_EQ(read_env(kName), std::string());
  ASSERT_TRUE(unset_env(kName));
  EXPECT_EQ(read_env(kName), std::nullopt);
  // Removing what is not there succeeds: the environment is as asked.
  EXPECT_TRUE(unset_env(kName));
}

TEST_F(EnvironmentTest, ValueThatIsNotUnicodeReadsAsUnset) {
  const std::string_view values[] = {
      "\xff\xfe",      // bytes that never occur in UTF-8
      "ok\x80",        // a stray continuation byte
      "\xed\xa0\x80",  // an encoded surrogate
      "\xc0\xaf",      // an overlong form
      "\xe6\x97",      // a truncated sequence
  };
  for (const auto value : values) {
    SCOPED_TRACE(::testing::PrintToString(std::string(value)));
    ASSERT_TRUE(set_env(kName, "set before"));
    // The value is stored (as raw bytes on POSIX, as unpaired surrogates on
    // Windows), but it is not text, so it reads as unset.
    ASSERT_TRUE(set_env(kName, value));
    EXPECT_EQ(read_env(kName), std::nullopt);
  }
}

TEST_F(EnvironmentTest, NamesThatCannotBeVariablesAreRefused) {
  EXPECT_FALSE(set_env("", "x"));
  EXPECT_FALSE(set_env("KILN=TEST", "x"));
  EXPECT_EQ(read_env(""), std::nullopt);
}

TEST_F(EnvironmentTest, WindowsOnlyNamesIgnoreCase) {
  if (!kOnWindows) GTEST_SKIP() << "variable names are case-sensitive on POSIX";
  ASSERT_TRUE(set_env(kName, "value"));
  EXPECT_EQ(read_env("kiln_test_environment_value"), "value");
  ASSERT_TRUE(unset_env("Kiln_Test_Environment_Value"));
  EXPECT_EQ(read_env(kName), std::nullopt);
}

}  // namespace
}  // namespace kiln_base
