// Sealed token text: the AEAD against published vectors, known answers that
// pin the byte orders of prefix and nonce, lengths and padding, opening it
// again, tampering, and the two failures with their log records.

#include "kiln_credential/sealing.hpp"

#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

#include "sealing/aead.hpp"
#include "data/vector_file.hpp"
#include "kiln_credential/base64.hpp"
#include "kiln_testing/fixtures.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::LogCapture;

// Counts up from 0, so no two bytes are alike and a key cut short or read in another order would
// give other sealed text. The known answers below hold for this key only.
std::vector<std::uint8_t> test_key() {
  std::vector<std::uint8_t> key(kSealingKeyLength);
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  return key;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// What opening a sealed token is expected to return: the token followed by 16 zero bytes. Opening
// does not strip them, so comparing with the bare token would fail.
std::vector<std::uint8_t> with_zero_padding(std::string_view token) {
  auto bytes = bytes_of(token);
  bytes.resize(bytes.size() + 16, 0);
  return bytes;
}

// Text that does not parse is recorded as a failure, but the test runs on with an empty vector,
// since a gtest ASSERT cannot be used in a function that returns a value.
std::vector<std::uint8_t> hex(std::string_view text) {
  auto bytes = test_data::from_hex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

TEST(AeadTest, PublishedVectorsSealOpenAndRejectAnyChange) {
  const auto vectors = test_data::read_vectors("aes-256-gcm-vectors.json");
  ASSERT_TRUE(vectors.has_value()) << "cannot read aes-256-gcm-vectors.json";
  // The exact count makes a shortened or partly parsed vector file fail here; otherwise the loop
  // would just run fewer times and pass.
  ASSERT_EQ(vectors->size(), 34u);
  for (const auto& vector : *vectors) {
    SCOPED_TRACE(vector.at("name"));
    const auto iv = hex(vector.at("iv"));
    // Must stop the test before the copy: the nonce is a fixed array, and a longer iv would be
    // written past its end.
    ASSERT_EQ(iv.size(), kAeadNonceLength);
    AeadNonce nonce{};
    std::copy(iv.begin(), iv.end(), nonce.begin());
    const auto plaintext = hex(vector.at("plaintext"));
    const auto ciphertext = hex(vector.at("ciphertext"));
    auto aad = hex(vector.at("aad"));
    const auto expected_tag = hex(vector.at("tag"));

    auto key = AeadKey::create(hex(vector.at("key")));
    ASSERT_TRUE(key.has_value()) << key.error().message();

    // Sealing overwrites the buffer with ciphertext of the same length and puts the tag in a
    // separate array, so a copy goes in and the plaintext stays for the comparison after opening.
    auto buffer = plaintext;
    std::array<std::uint8_t, kAeadTagLength> tag{};
    ASSERT_TRUE(key->seal_in_place(nonce, aad, buffer, tag).has_value());
    EXPECT_EQ(buffer, ciphertext);
    EXPECT_TRUE(std::ranges::equal(tag, expected_tag));

    // The same key object opens what it sealed, and then seals again.
    ASSERT_TRUE(key->open_in_place(nonce, aad, buffer, tag).has_value());
    EXPECT_EQ(buffer, plaintext);

    // One bit in the last tag byte is enough to show that the comparison covers the tag to its
    // end.
    auto bad_tag = tag;
    bad_tag[kAeadTagLength - 1] ^= 0x01;
    // Opening works in place and a failed one wipes the buffer, so each attempt below starts from
    // a new copy of the ciphertext.
    buffer = ciphertext;
    EXPECT_FALSE(key->open_in_place(nonce, aad, buffer, bad_tag).has_value());
    EXPECT_TRUE(std::ranges::all_of(buffer, [](std::uint8_t b) { return b == 0; }))
        << "unauthenticated plaintext left in the buffer";
    // An empty ciphertext has no first byte to flip. Such vectors are still covered by the tag and
    // nonce changes.
    if (!ciphertext.empty()) {
      buffer = ciphertext;
      buffer[0] ^= 0x80;
      EXPECT_FALSE(key->open_in_place(nonce, aad, buffer, tag).has_value());
    }
    if (!aad.empty()) {
      aad.back() ^= 0x01;
      buffer = ciphertext;
      EXPECT_FALSE(key->open_in_place(nonce, aad, buffer, tag).has_value());
    }
    auto other_nonce = nonce;
    other_nonce[0] ^= 0x01;
    buffer = ciphertext;
    // The local aad may have been altered above, so the vector's own is decoded again. With the
    // altered one the call would fail for that reason and prove nothing about the nonce.
    EXPECT_FALSE(key->open_in_place(other_nonce, hex(vector.at("aad")), buffer, tag).has_value());
  }
}

// Computed with an independent AES-GCM implementation from the layout: key
// bytes 00..1f, nonce 8 zero bytes and the counter big-endian, plaintext the
// token and 16 zero bytes, prefix the counter little-endian.
TEST(SealingTest, KnownAnswersFixBothCounterByteOrders) {
  // The second counter has four different bytes: its prefix is 04 03 02 01 while its nonce ends in
  // 01 02 03 04, so swapping either order changes the text.
  const struct {
    std::uint32_t counter;
    std::string_view token;
    std::string_view sealed;
  } kCases[] = {
      {1, "abc", "AQAAAHS03PxE9DAeDi5ROeymOvcVnxwMsNwMamwnIY9O3rYxIO2/"},
      {0x01020304, "t\xc3\xb6k\xc3\xa9n-\xe2\x9c\x93",
       "BAMCAYuSfGWd7xrBvl/jsSS3yzhvDIQ2tvuaGw19MDOyLl7a3IYgptcMwOJxn0w="},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.counter);
    auto sealed = seal_user_token(test_key(), row.counter, row.token);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
    EXPECT_EQ(*sealed, row.sealed);
  }
}

// Sealing adds 36 bytes: 4 of prefix, 16 zero bytes and a 16-byte tag. For "a" that makes 37
// bytes, which base64 turns into 13 groups of four, 52 characters, the last group ending in two
// padding signs.
TEST(SealingTest, LengthAndPaddingFollowTheTokenBytes) {
  const struct {
    std::string_view token;
    std::size_t length;
    std::size_t padding;
  } kCases[] = {
      {"", 48, 0},
      {"a", 52, 2},
      {"ab", 52, 1},
      {"abc", 52, 0},
      // Two characters, four bytes: the length counts bytes.
      {"\xc3\xa9\xc3\xa9", 56, 2},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.length);
    auto sealed = seal_user_token(test_key(), 7, row.token);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
    EXPECT_EQ(sealed->size(), row.length);
    const auto padding = sealed->size() - sealed->find_last_not_of('=') - 1;
    EXPECT_EQ(padding, row.padding);
    EXPECT_EQ(decode_base64(*sealed).value().size(), row.token.size() + kSealedOverhead);
  }
}

TEST(SealingTest, PrefixCarriesTheCounterLittleEndian) {
  // Five base64 characters hold 30 bits, all of them from the 4-byte prefix. The sixth would
  // already mix in bits of the ciphertext.
  EXPECT_TRUE(seal_user_token(test_key(), 1, "token").value().starts_with("AQAAA"));
  // 255 and 256 lie on either side of the carry into the second byte. Zero and the largest 32-bit
  // value must seal like any other counter.
  const struct {
    std::uint32_t counter;
    std::vector<std::uint8_t> prefix;
  } rows[] = {
      {0u, {0x00, 0x00, 0x00, 0x00}},          {1u, {0x01, 0x00, 0x00, 0x00}},
      {2u, {0x02, 0x00, 0x00, 0x00}},          {255u, {0xff, 0x00, 0x00, 0x00}},
      {256u, {0x00, 0x01, 0x00, 0x00}},        {0x01020304u, {0x04, 0x03, 0x02, 0x01}},
      {0xffffffffu, {0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.counter);
    const auto sealed = decode_base64(seal_user_token(test_key(), row.counter, "token").value()).value();
    EXPECT_EQ(std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 4), row.prefix);
  }
}

TEST(SealingTest, OpeningGivesTheTokenAndExactlySixteenZeroBytes) {
  std::string long_token(1000, 'x');
  // Over 1000 characters the value wraps around, so the token holds all 256 byte values, NUL and
  // invalid UTF-8 among them.
  std::iota(long_token.begin(), long_token.end(), 'A');
  // The explicit length keeps what follows the NUL; without it the string would end after "to".
  const std::string with_nul("to\0ken", 6);
  for (const std::string_view token :
       {std::string_view(""), std::string_view("abc"), std::string_view("t\xc3\xb6k\xc3\xa9n"),
        std::string_view(with_nul), std::string_view(long_token)}) {
    SCOPED_TRACE(token.size());
    // Gives each token a different counter, 5 for the empty one and 1005 for the longest, so a
    // fixed or stale counter in the result would show.
    const std::uint32_t counter = static_cast<std::uint32_t>(token.size()) + 5;
    auto sealed = seal_user_token(test_key(), counter, token);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
    auto opened = open_user_token(test_key(), *sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(opened->counter, counter);
    EXPECT_TRUE(opened->plaintext == with_zero_padding(token)) << "plaintext differs";
  }
}

TEST(SealingTest, SameTokenUnderConsecutiveCountersSealsDifferently) {
  const auto first = seal_user_token(test_key(), 41, "token").value();
  const auto second = seal_user_token(test_key(), 42, "token").value();
  const auto first_bytes = decode_base64(first).value();
  const auto second_bytes = decode_base64(second).value();
  EXPECT_EQ(first_bytes[0] + 1, second_bytes[0]);
  // The prefixes differ anyway, so they are skipped: the rest must differ too, which shows that
  // the counter reaches the nonce.
  EXPECT_FALSE(std::equal(first_bytes.begin() + 4, first_bytes.end(), second_bytes.begin() + 4));
  EXPECT_EQ(open_user_token(test_key(), second).value().counter, 42u);
}

TEST(SealingTest, AnyChangedByteOrAnotherKeyFailsToOpen) {
  LogCapture capture;
  const auto sealed = decode_base64(seal_user_token(test_key(), 3, "token").value()).value();
  // The first four bytes are the counter. Changing one yields another nonce, so authentication
  // fails there just as it does for a changed ciphertext or tag byte.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    auto changed = sealed;
    changed[i] ^= 0x01;
    auto opened = open_user_token(test_key(), encode_base64(changed));
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().display().starts_with("Failed to open user token: "))
        << opened.error().display();
  }
  auto other_key = test_key();
  other_key[31] ^= 0x01;
  EXPECT_FALSE(open_user_token(other_key, encode_base64(sealed)).has_value());
  // One record at level 4 for each failure: "token" seals to 5 + 36 = 41 bytes, and the other key
  // makes it 42.
  EXPECT_EQ(capture.at_level(4).size(), sealed.size() + 1);
}

// Text that is too short is reported as a decoding failure, like bad base64, and not as a failure
// to open.
TEST(SealingTest, TextThatIsNotASealedTokenFailsToDecode) {
  for (const std::string_view text : {std::string_view("not base64"), std::string_view(""),
                                      // 33 bytes, fewer than any sealed token has.
                                      std::string_view("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")}) {
    SCOPED_TRACE(text);
    auto opened = open_user_token(test_key(), text);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().display().starts_with("Failed to decode sealed token: "))
        << opened.error().display();
  }
}

TEST(SealingTest, KeyOfAnotherLengthFailsAtKeyConstruction) {
  constexpr std::string_view kToken = "secret-token-text";
  // 16 bytes would be a valid AES-128 key and must still be refused; 31 and 33 are the neighbours
  // of the right length.
  for (const std::size_t length : {0u, 16u, 31u, 33u}) {
    SCOPED_TRACE(length);
    LogCapture capture;
    const std::vector<std::uint8_t> key(length, 0x5a);
    auto sealed = seal_user_token(key, 1, kToken);
    ASSERT_FALSE(sealed.has_value());
    const TokenStoreError& error = sealed.error();
    EXPECT_TRUE(error.is_internal());
    const std::string display = error.display();
    EXPECT_TRUE(display.starts_with("Failed to create unbound key: ")) << display;
    EXPECT_NE(error.debug().find("context: Some(\"Failed to create unbound key\")"), std::string::npos);
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ("Failed to create unbound key: " + error.source()->display(), display);

    // Taken before the open call at the end of the loop, so only the record of the failed seal is
    // counted.
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 4u);
    EXPECT_EQ(records[0].target, "kiln_credential::token_store");
    EXPECT_EQ(records[0].message, display);
    EXPECT_EQ(display.find(kToken), std::string::npos);
    EXPECT_EQ(error.debug().find(kToken), std::string::npos);

    // This is the known answer for counter 1, which is well formed, so the key's length is what
    // makes it fail.
    EXPECT_FALSE(open_user_token(key, "AQAAAHS03PxE9DAeDi5ROeymOvcVnxwMsNwMamwnIY9O3rYxIO2/").has_value());
  }
}

TEST(SealingTest, FailureIsReturnedButNotFormattedAboveTheThreshold) {
  // The failure is logged at level 4, below this threshold, so no record may appear while the
  // caller still gets the full error.
  LogCapture capture(/*threshold=*/5);
  auto sealed = seal_user_token(std::vector<std::uint8_t>(16), 1, "token");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_TRUE(sealed.error().display().starts_with("Failed to create unbound key: "));
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace kiln_credential
