// is_valid_utf8 against the table of well-formed byte sequences: every
// boundary of every lead byte's range, truncations, and each case placed at
// every offset of an ASCII run, so that the word-at-a-time step over ASCII
// never carries a bad byte past the check. decode_utf8 on the same
// boundaries, with the length of each maximal ill-formed prefix, and
// append_utf8 over every scalar value.

#include "kiln_base/utf8.hpp"

#include <cstddef>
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

// Rows with a NUL give their length, since a `std::string_view` made from a plain literal stops at
// the first NUL. ASCII bytes after a hex escape are written as escapes too (\x41), because a plain
// "A" would be read as one more hex digit. The ill-formed rows sit just past a limit: E0 9F BF
// would decode to 0x7FF, which fits in two bytes, ED A0 80 to 0xD800, and F4 90 80 80 to 0x110000.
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
    // Up to 17 bytes in front put the sequence at every offset within an eight-byte word and
    // behind as many as two full words of ASCII. The lengths after it fall just below, at and
    // above one such word. ASCII can neither complete a truncated sequence nor spoil a whole one,
    // so the expected answer stays that of the bare row.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'x') + std::string(row.bytes) + std::string(after, 'y');
        ASSERT_EQ(is_valid_utf8(text), row.valid) << before << " bytes before, " << after << " after";
      }
    }
  }
}

struct DecodeCase {
  std::string_view name;
  std::string_view bytes;
  // In order: scalar, length, well-formed. An ill-formed front has scalar 0, so a real NUL, {0, 1,
  // true}, differs from a bad byte, {0, 1, false}, by the flag alone.
  Utf8Sequence expected;
};

// What follows the front sequence is left for the next read, so several rows
// carry a byte after it.
constexpr DecodeCase kDecodeCases[] = {
    {"ASCII, the rest left", "Az", {U'A', 1, true}},
    {"NUL", std::string_view("\0", 1), {0, 1, true}},
    {"two bytes, lowest", "\xC2\x80", {0x80, 2, true}},
    {"two bytes, highest, the rest left", "\xDF\xBFz", {0x7FF, 2, true}},
    {"three bytes, lowest", "\xE0\xA0\x80", {0x800, 3, true}},
    {"last before the surrogates", "\xED\x9F\xBF", {0xD7FF, 3, true}},
    {"U+FFFF", "\xEF\xBF\xBF", {0xFFFF, 3, true}},
    {"four bytes, lowest", "\xF0\x90\x80\x80", {0x10000, 4, true}},
    {"U+10FFFF, the rest left", "\xF4\x8F\xBF\xBF\x80", {0x10FFFF, 4, true}},
    {"lone continuation", "\x80\x80", {0, 1, false}},
    {"lead C0 starts nothing", "\xC0\x80", {0, 1, false}},
    {"lead F5 starts nothing", "\xF5\x80\x80\x80", {0, 1, false}},
    {"overlong three bytes: the lead alone", "\xE0\x9F\xBF", {0, 1, false}},
    {"surrogate: the lead alone", "\xED\xA0\x80", {0, 1, false}},
    {"overlong four bytes: the lead alone", "\xF0\x8F\xBF\xBF", {0, 1, false}},
    {"above U+10FFFF: the lead alone", "\xF4\x90\x80\x80", {0, 1, false}},
    {"truncated two bytes", "\xC3", {0, 1, false}},
    {"truncated three bytes", "\xE2\x82", {0, 2, false}},
    {"truncated four bytes", "\xF0\x9F\x98", {0, 3, false}},
    {"ASCII in place of the first continuation", "\xE2\x41\xAC", {0, 1, false}},
    {"ASCII in place of the last continuation", "\xF0\x9F\x98\x41", {0, 3, false}},
    {"a new lead in place of a continuation", "\xE2\x82\xC3\xA9", {0, 2, false}},
};

TEST(Utf8Test, DecodeReadsTheFrontSequenceOrItsMaximalIllFormedPrefix) {
  for (const DecodeCase& row : kDecodeCases) {
    SCOPED_TRACE(row.name);
    // For ill-formed input the length covers the bytes that could still have begun a valid
    // sequence. F0 9F 98 gives 3, but E0 9F BF gives 1, as 9F may not follow E0. In E2 82 C3 A9
    // the length of 2 stops before C3, so a reader that skips by it still finds the valid sequence
    // C3 A9.
    const Utf8Sequence sequence = decode_utf8(row.bytes);
    EXPECT_EQ(sequence.well_formed, row.expected.well_formed);
    EXPECT_EQ(sequence.length, row.expected.length);
    EXPECT_EQ(static_cast<unsigned>(sequence.scalar), static_cast<unsigned>(row.expected.scalar));
  }
}

TEST(Utf8Test, EncodeGivesTheKnownBytes) {
  const struct {
    char32_t scalar;
    std::string_view bytes;
  } rows[] = {
      {U'A', "A"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& row : rows) {
    // The trace shows the scalar in decimal, so a failure at 0xE9 is reported as 233.
    SCOPED_TRACE(static_cast<unsigned>(row.scalar));
    // Starting from a non-empty string shows that `append_utf8` adds to the end and keeps what is
    // already there.
    std::string out = "x";
    append_utf8(out, row.scalar);
    EXPECT_EQ(out, "x" + std::string(row.bytes));
  }
}

// Every scalar value encodes in the shortest form for its range and decodes
// back to itself.
TEST(Utf8Test, EveryScalarValueEncodesAndDecodesBack) {
  std::string out;
  for (char32_t scalar = 0; scalar <= 0x10FFFF; ++scalar) {
    // Jumps over the surrogates D800 to DFFF, which are not scalar values and which the decoder
    // rejects. The body then runs for E000 in the same pass.
    if (scalar == 0xD800) scalar = 0xE000;
    // Without this the encodings would pile up, and `decode_utf8`, which reads only the front,
    // would keep returning the first scalar.
    out.clear();
    append_utf8(out, scalar);
    const std::size_t shortest = scalar < 0x80 ? 1 : scalar < 0x800 ? 2 : scalar < 0x10000 ? 3 : 4;
    const Utf8Sequence sequence = decode_utf8(out);
    // Joining the conditions makes one assertion per scalar over more than a million values, and
    // the test stops at the first that fails. Checking `out.size()` as well as `sequence.length`
    // catches extra bytes after a sequence that itself decodes correctly.
    const bool round_trip = out.size() == shortest && sequence.well_formed && sequence.length == shortest &&
                            sequence.scalar == scalar && is_valid_utf8(out);
    ASSERT_TRUE(round_trip) << "U+" << std::hex << static_cast<unsigned>(scalar);
  }
}

}  // namespace
}  // namespace kiln_base
