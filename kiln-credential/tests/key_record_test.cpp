// The encryption key record's stored form, and the choice of its home.

#include "kiln_credential/key_record.hpp"
#include "kiln_credential/key_store.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_testing/fixtures.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::ScopedEnv;

// The record has no length field: the first four bytes are the counter, lowest byte first, so
// 0x04030201 is written as 1, 2, 3, 4, and whatever follows is the key. That is why a two-byte key
// survives the round trip.
TEST(KeyRecordFormatTest, EncodesCounterLittleEndianThenKey) {
  const auto bytes = encode_key_record(KeyRecord(0x04030201, std::vector<std::uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 0xAA, 0xBB}));

  const auto decoded = decode_key_record(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->counter, 0x04030201u);
  EXPECT_EQ(decoded->key, (std::vector<std::uint8_t>{0xAA, 0xBB}));
}

TEST(KeyRecordFormatTest, FewerThanFiveBytesIsNoRecord) {
  // The lengths run up to and just past the limit: four bytes hold a counter but no key and are
  // refused, while five leave one key byte, which the decoder accepts without asking for a
  // full-length key.
  for (std::size_t length = 0; length <= 5; ++length) {
    SCOPED_TRACE(length);
    const std::vector<std::uint8_t> bytes(length, 7);
    const auto decoded = decode_key_record(bytes);
    if (length < 5) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().display(), "Failed to decrypt user token");
    } else {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->key.size(), 1u);
    }
  }
}

TEST(KeyRecordFormatTest, OnlyTheExactWordSelectsTheFallbackFile) {
  struct Case {
    std::optional<std::string_view> value;
    bool secure;
  };
  // Unset, empty, differently cased and space-padded values all select the secure store, because
  // the word is neither trimmed nor case-folded.
  const Case cases[] = {{std::nullopt, true}, {"", true},          {"fallback", false}, {"Fallback", true},
                        {" fallback", true},  {"fallback ", true}, {"secure", true}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    ScopedEnv setting("KILN_AUTH_STORE", row.value);
    EXPECT_EQ(use_secure_store(), row.secure);
  }
}

}  // namespace
}  // namespace kiln_credential
