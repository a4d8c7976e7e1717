// Control characters on their way to standard error: written as `\xNN`,
// everything else byte for byte.

#include "terminal_text.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace credprime {
namespace {

// Both tests send text through one helper that appends to a string already holding a prefix, so
// overwriting earlier output would fail them too. The first compares whole strings with
// hand-written results; the second tries each of the 256 byte values alone.
std::string for_terminal(std::string_view text) {
  std::string out = "prefix:";
  append_for_terminal(out, text);
  return out;
}

TEST(TerminalTextTest, ControlCharactersBecomeHexEscapesAndTheRestStays) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view written;
  };
  // The NUL row passes its length, 2, because a view made from the bare literal would end at the
  // NUL and be empty.
  const Case cases[] = {
      {"plain", "seeded 'svc://h/r' for alice@example.com", "seeded 'svc://h/r' for alice@example.com"},
      {"escape sequence", "a\x1b]0;owned\x07z", "a\\x1B]0;owned\\x07z"},
      {"carriage return and line feed", "line\r\nfake line", "line\\x0D\\x0Afake line"},
      {"tab", "a\tb", "a\\x09b"},
      {"delete", "x\x7fy", "x\\x7Fy"},
      {"nul and the last C0", std::string_view("\0\x1f", 2), "\\x00\\x1F"},
      {"space and tilde are printable", " ~", " ~"},
      {"backslashes stay single", "C:\\x1B", "C:\\x1B"},
      {"non-ASCII UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"empty", "", ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(for_terminal(row.text), "prefix:" + std::string(row.written));
  }
}

TEST(TerminalTextTest, EveryByteBelowSpaceAndDeleteIsEscapedAndNothingElse) {
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE(value);
    const char byte = static_cast<char>(value);
    // Drops the seven characters of "prefix:".
    const std::string written = for_terminal(std::string_view(&byte, 1)).substr(7);
    // Tests the int, not the char: where char is signed, 0x80 to 0xFF are negative and would count
    // as below space.
    if (value < 0x20 || value == 0x7f) {
      // Four characters and the terminator, as in \x1F.
      char expected[5];
      std::snprintf(expected, sizeof expected, "\\x%02X", static_cast<unsigned>(value));
      EXPECT_EQ(written, expected);
    } else {
      EXPECT_EQ(written, std::string(1, byte));
    }
  }
}

}  // namespace
}  // namespace credprime
