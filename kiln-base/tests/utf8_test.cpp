// is_valid_utf8 against the table of well-formed byte sequences: every
// boundary of every lead byte's range, truncations, and each case placed at
// every offset of an ASCII run, so that the word-at-a-time step over ASCII
// never carries a bad byte past the check.

#include "kiln_base/utf8.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kiln_base {
namespace {

struct Case {
  std::string_view name;
  std::string_view bytes;
  bool valid;
};

constexpr Case kCases[] = {
    {"empty", "", true},
    {"ASCII with NUL and DEL", std::string_view("a\0\x7F", 3), true},
    {"two bytes, lowest", "\xC2\x80", true},
    {"two bytes, highest", "\xDF\xBF", true},
    {"overlong two bytes C0", "\xC0\x80", false},
    {"overlong two bytes C1", "\xC1\xBF", false},
    {"three bytes, lowest", "\xE0\xA0\x80", true},
    {"overlong three bytes", "\xE0\x9F\xBF", false},
    {"last before the surrogates", "\xED\x9F\xBF", true},
    {"first surrogate", "\xED\xA0\x80", false},
    {"last surrogate", "\xED\xBF\xBF", false},
    {"after the surrogates", "\xEE\x80\x80", true},
    {"U+FFFF", "\xEF\xBF\xBF", true},
    {"four bytes, lowest", "\xF0\x90\x80\x80", true},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"lead F5", "\xF5\x80\x80\x80", false},
    {"lead FF", "\xFF", false},
    {"lone continuation", "\x80", false},
    {"truncated two bytes", "\xC3", false},
    {"truncated three bytes", "\xE2\x82", false},
    {"truncated four bytes", "\xF0\x9F\x98", false},
    {"continuation replaced by ASCII", "\xE2\x41\xAC", false},
    {"last continuation replaced by ASCII", "\xF0\x9F\x98\x41", false},
};

TEST(Utf8Test, FollowsTheTableOfWellFormedSequences) {
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid);
  }
}

TEST(Utf8Test, AnswerDoesNotDependOnWhereTheSequenceStandsInAsciiText) {
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'x') + std::string(row.bytes) + std::string(after, 'y');
        ASSERT_EQ(is_valid_utf8(text), row.valid) << before << " bytes before, " << after << " after";
      }
    }
  }
}

}  // namespace
}  // namespace kiln_base
