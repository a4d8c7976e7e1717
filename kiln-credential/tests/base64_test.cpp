// Base64 text of sealed tokens: the published vectors, the two characters
// beyond letters and digits, and the strictness of decoding.

#include "kiln_credential/base64.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <span>

#include <gtest/gtest.h>

#include "data/vector_file.hpp"

namespace kiln_credential {
namespace {

// The braces pick the iterator-range constructor, so each char becomes one byte: "fo" gives 0x66,
// 0x6f, with no terminator.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64Test, PublishedVectorsEncodeAndDecode) {
  const auto vectors = test_data::read_vectors("base64-vectors.json");
  ASSERT_TRUE(vectors.has_value()) << "cannot read base64-vectors.json";
  // An empty array also reads successfully, and the loop would then pass without checking
  // anything.
  ASSERT_EQ(vectors->size(), 7u);
  for (const auto& vector : *vectors) {
    const std::string& text = vector.at("base64");
    SCOPED_TRACE(text);
    const auto input = bytes_of(vector.at("input"));
    // The file spells each input twice, as text and as hex; comparing them first keeps a misread
    // escape from looking like a codec failure.
    ASSERT_EQ(test_data::from_hex(vector.at("input_hex")), input);
    EXPECT_EQ(encode_base64(input), text);
    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, input);
  }
}

// The bytes fb ef be split into the 6-bit group 111110 four times, value 62, written "+". For fb
// ff the groups are 62, 63 and 1111 filled up with two zero bits, 60, written "8"; one "="
// completes the four characters.
TEST(Base64Test, UsesPlusAndSlashAndRoundTripsEveryByteAtEveryAlignment) {
  EXPECT_EQ(encode_base64(std::vector<std::uint8_t>{0xfb, 0xef, 0xbe}), "++++");
  EXPECT_EQ(encode_base64(std::vector<std::uint8_t>{0xff, 0xff, 0xff}), "////");
  EXPECT_EQ(encode_base64(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");

  std::vector<std::uint8_t> all(256 + 2);
  std::iota(all.begin(), all.end(), std::uint8_t{0});
  for (std::size_t length = 0; length <= all.size(); ++length) {
    SCOPED_TRACE(length);
    const std::span<const std::uint8_t> input(all.data(), length);
    const std::string text = encode_base64(input);
    // Integer division rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters,
    // 0 bytes give 0.
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_TRUE(std::ranges::equal(*decoded, input));
  }
}

// Length is judged before content, so "Zg==\n" fails for its five characters, not for the newline.
// In "Zh==" the "h" is 100001 and only its top two bits carry data; the 0001 left over must be
// zero, as in "Zg==". Without that rule two texts would decode to the same bytes.
TEST(Base64Test, DecodingAcceptsOnlyWhatTheEncoderWrites) {
  const struct {
    std::string_view text;
    std::string_view reason;
  } kCases[] = {
      {"Zg=", "not a multiple of four long"},
      {"Zm9vY", "not a multiple of four long"},
      {"Zg==\n", "not a multiple of four long"},
      {"Zm9v\nZm9v", "not a multiple of four long"},
      {" Zm9", "character outside the Base64 alphabet at offset 0"},
      {"Zm8-", "character outside the Base64 alphabet at offset 3"},
      {"Zm8_", "character outside the Base64 alphabet at offset 3"},
      {"Zm\xc3\xa9", "character outside the Base64 alphabet at offset 2"},
      {"Z===", "Base64 padding before the end at offset 1"},
      {"====", "Base64 padding before the end at offset 0"},
      {"Zg=a", "Base64 padding before the end at offset 2"},
      {"Zg==Zg==", "Base64 padding before the end at offset 2"},
      {"Zh==", "non-zero unused Base64 bits at offset 1"},
      {"Zm9=", "non-zero unused Base64 bits at offset 2"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.text);
    auto decoded = decode_base64(row.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().message().find(row.reason), std::string::npos) << decoded.error().message();
  }
}

// The start of a long text, decoded on its own: the bytes the whole text
// gives there, and a refusal of what the whole decoding would refuse at
// those places (padding included) and of a text too short.
TEST(Base64Test, PrefixDecodesAsTheWholeTextDoesThere) {
  std::vector<std::uint8_t> all(40);
  std::iota(all.begin(), all.end(), std::uint8_t{0xe0});
  const std::string text = encode_base64(all);
  std::array<std::uint8_t, 6> head{};
  // Six bytes need exactly the first eight characters; the size of the output array sets how much
  // is decoded.
  ASSERT_TRUE(decode_base64_prefix(text, head));
  EXPECT_TRUE(std::ranges::equal(head, std::span(all).first(6)));
  std::array<std::uint8_t, 3> first{};
  // Only the characters it decodes are looked at.
  ASSERT_TRUE(decode_base64_prefix("++++Zm9=\n", first));
  EXPECT_EQ(first, (std::array<std::uint8_t, 3>{0xfb, 0xef, 0xbe}));

  // Each text fails within those eight characters: six characters only, padding at offset 6, "-"
  // at offset 4, padding at offset 7, and two non-ASCII bytes at offset 2.
  for (const std::string_view refused :
       {"Zm9vYm", "Zm9vYg==", "Zm9v-mFy", "Zm9vYmE=Zm9v", "Zm\xc3\xa9Ym9v"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(decode_base64_prefix(refused, head));
  }
}

}  // namespace
}  // namespace kiln_credential
