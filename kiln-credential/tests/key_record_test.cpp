// The encryption key: its stored form, the choice of home, finding it again,
// making a new one with a token reset, and reserving one counter per seal.

#include "kiln_credential/key_record.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "kiln_base/environment.hpp"
#include "kiln_base/runtime.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_testing/async.hpp"
#include "kiln_testing/fixtures.hpp"
#include "support/fake_secure_store.hpp"
#include "support/key_phase_fixture.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::LogCapture;
using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;
using testing::FakeSecureStore;
using testing::KeyPhaseTest;

using kiln_testing::run;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> record_bytes(std::uint32_t counter, std::size_t key_length, std::uint8_t fill) {
  return encode_key_record(KeyRecord(counter, std::vector<std::uint8_t>(key_length, fill)));
}

std::uint32_t stored_counter(const std::vector<std::uint8_t>& bytes) {
  return decode_key_record(bytes).value().counter;
}

std::vector<std::string> messages(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    out.push_back(std::to_string(record.level) + " " + record.message);
    EXPECT_EQ(record.target, "kiln_credential::token_store");
  }
  return out;
}

TEST(KeyRecordFormatTest, EncodesCounterLittleEndianThenKey) {
  const auto bytes = encode_key_record(KeyRecord(0x04030201, {0xAA, 0xBB}));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 0xAA, 0xBB}));

  const auto decoded = decode_key_record(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->counter, 0x04030201u);
  EXPECT_EQ(decoded->key, (std::vector<std::uint8_t>{0xAA, 0xBB}));
}

TEST(KeyRecordFormatTest, FewerThanFiveBytesIsNoRecord) {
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
  const Case cases[] = {{std::nullopt, true}, {"", true},         {"fallback", false},
                        {"Fallback", true},   {" fallback", true}, {"fallback ", true},
                        {"secure", true}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    ScopedEnv setting("KILN_AUTH_STORE", row.value);
    EXPECT_EQ(use_secure_store(), row.secure);
  }
}

TEST_F(KeyPhaseTest, FirstSeedMakesAKeyResetsTokensAndSealsWithCounterOne) {
  kiln_testing::write_file(token_map(), "[[remotes]]\nremote = \"old\"\ntoken = []\n");
  LogCapture capture;

  const SealingKey first = reserve();
  EXPECT_EQ(first.counter, 1u);
  EXPECT_EQ(first.key.size(), 32u);
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{
                "2 Failed to load secret from secure store kiln_encryption_key: No matching entry "
                "found in secure storage",
                "2 Encryption key not found in secure store or fallback, generate new key and reset tokens",
                "2 Generated new encryption key"}));
  EXPECT_EQ(kiln_testing::read_file(token_map()), "remotes = []\n");
  ASSERT_TRUE(store_.secret.has_value());
  EXPECT_EQ(store_.secret->size(), 36u);
  EXPECT_EQ(stored_counter(*store_.secret), 2u);
  EXPECT_EQ(store_.target, "kiln_encryption_key");
  EXPECT_EQ(store_.service, "com.brightmoor.zel");
  EXPECT_EQ(store_.user, "identity");
  EXPECT_FALSE(std::filesystem::exists(key_file()));

  // The next seed of the process uses the slot and the following counter.
  const SealingKey second = reserve();
  EXPECT_EQ(second.counter, 2u);
  EXPECT_EQ(second.key, first.key);
  EXPECT_EQ(stored_counter(*store_.secret), 3u);
  EXPECT_EQ(store_.creates, 1);
}

TEST_F(KeyPhaseTest, AnotherProcessFindsTheStoredKey) {
  store_.secret = record_bytes(7, 32, 0x5A);
  const SealingKey reserved = reserve();
  EXPECT_EQ(reserved.counter, 7u);
  EXPECT_EQ(reserved.key, std::vector<std::uint8_t>(32, 0x5A));
  EXPECT_EQ(stored_counter(*store_.secret), 8u);
}

TEST_F(KeyPhaseTest, FallbackSelectedNeverCallsTheSecureStore) {
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  const SealingKey reserved = reserve();
  EXPECT_EQ(reserved.counter, 1u);
  EXPECT_EQ(store_.creates + store_.reads + store_.writes, 0);

  const std::string stored = kiln_testing::read_file(key_file());
  ASSERT_EQ(stored.size(), 36u);
  EXPECT_EQ(stored.substr(0, 4), std::string("\x02\0\0\0", 4));
  EXPECT_TRUE(std::filesystem::exists(base_.path() / "sec-kiln_encryption_key.lock"));
}

TEST_F(KeyPhaseTest, FailedSecureStoreWriteSwitchesTheProcessToTheFile) {
  store_.write_failure = SecureStoreError::no_storage_access("no session bus");
  LogCapture capture;

  EXPECT_EQ(reserve().counter, 1u);
  EXPECT_EQ(kiln_base::read_env("KILN_AUTH_STORE"), "fallback");
  const auto failures = capture.at_level(4);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].message,
            "Failed to store secret in secure storage, encryption key will be stored in plain "
            "text: Couldn't access platform secure storage: no session bus");
  EXPECT_EQ(stored_counter(bytes_of(kiln_testing::read_file(key_file()))), 2u);

  // The counter save of the next seed goes straight to the file.
  const int writes = store_.writes;
  EXPECT_EQ(reserve().counter, 2u);
  EXPECT_EQ(store_.writes, writes);
  EXPECT_EQ(stored_counter(bytes_of(kiln_testing::read_file(key_file()))), 3u);
}

TEST_F(KeyPhaseTest, EntryThatCannotBeMadeIsRememberedAndTheFileUsed) {
  store_.create_failure = SecureStoreError::attribute_invalid("target", "empty");
  LogCapture capture;
  EXPECT_EQ(reserve().counter, 1u);
  EXPECT_EQ(reserve().counter, 2u);
  EXPECT_EQ(store_.creates, 1);
  EXPECT_EQ(capture.at_level(4).size(), 1u);
  EXPECT_FALSE(kiln_base::read_env("KILN_AUTH_STORE").has_value());
  EXPECT_EQ(stored_counter(bytes_of(kiln_testing::read_file(key_file()))), 3u);
}

TEST_F(KeyPhaseTest, SecureStoreRecordWinsOverTheFile) {
  store_.secret = record_bytes(40, 32, 0x11);
  kiln_testing::write_file(key_file(), std::string(36, '\x22'));
  const SealingKey reserved = reserve();
  EXPECT_EQ(reserved.counter, 40u);
  EXPECT_EQ(reserved.key, std::vector<std::uint8_t>(32, 0x11));
  EXPECT_EQ(kiln_testing::read_file(key_file()), std::string(36, '\x22'));
}

TEST_F(KeyPhaseTest, ShortFallbackFileCountsAsNoKey) {
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  for (const std::size_t length : {0u, 4u}) {
    SCOPED_TRACE(length);
    reset_key_state_for_testing(&store_);
    kiln_testing::write_file(key_file(), std::string(length, '\x01'));
    kiln_testing::write_file(token_map(), "remotes = [{ remote = \"r\", token = [] }]\n");
    EXPECT_EQ(reserve().counter, 1u);
    EXPECT_EQ(kiln_testing::read_file(token_map()), "remotes = []\n");
    EXPECT_EQ(kiln_testing::read_file(key_file()).size(), 36u);
  }
}

TEST_F(KeyPhaseTest, OddLengthFallbackKeyIsAcceptedAndItsCounterAdvanced) {
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  const auto record = record_bytes(9, 16, 0x33);
  kiln_testing::write_file(key_file(), std::string(record.begin(), record.end()));
  const SealingKey reserved = reserve();
  EXPECT_EQ(reserved.counter, 9u);
  EXPECT_EQ(reserved.key.size(), 16u);
  EXPECT_EQ(stored_counter(bytes_of(kiln_testing::read_file(key_file()))), 10u);
}

TEST_F(KeyPhaseTest, UnreadableFallbackFileFailsWithoutANewKey) {
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  std::filesystem::create_directory(key_file());
  kiln_testing::write_file(token_map(), "remotes = []\n# keep\n");
  LogCapture capture;

  auto reserved = run(reserve_sealing_key());
  ASSERT_FALSE(reserved.has_value());
  EXPECT_TRUE(reserved.error().display().starts_with("Failed to read secret from fallback path: "))
      << reserved.error().display();
  EXPECT_EQ(kiln_testing::read_file(token_map()), "remotes = []\n# keep\n");
  ASSERT_EQ(capture.at_level(4).size(), 1u);
  EXPECT_TRUE(capture.at_level(4)[0].message.starts_with("Failed to read secret from fallback path: "));
}

TEST_F(KeyPhaseTest, LockedSecureStoreNeverLeadsToANewKey) {
  store_.secret = record_bytes(5, 32, 0x44);
  store_.read_failure = SecureStoreError::platform_failure("collection 'login' is locked");
  kiln_testing::write_file(token_map(), "remotes = []\n# keep\n");

  auto reserved = run(reserve_sealing_key());
  ASSERT_FALSE(reserved.has_value());
  EXPECT_NE(reserved.error().display().find("collection 'login' is locked"), std::string::npos)
      << reserved.error().display();
  EXPECT_EQ(stored_counter(*store_.secret), 5u);
  EXPECT_EQ(store_.writes, 0);
  EXPECT_EQ(kiln_testing::read_file(token_map()), "remotes = []\n# keep\n");
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(KeyPhaseTest, LockedSecureStoreFallsBackToAKeyInTheFile) {
  store_.read_failure = SecureStoreError::platform_failure("collection 'login' is locked");
  const auto record = record_bytes(12, 32, 0x66);
  kiln_testing::write_file(key_file(), std::string(record.begin(), record.end()));
  EXPECT_EQ(reserve().counter, 12u);
}

TEST_F(KeyPhaseTest, ExhaustedCounterRefusesAndChangesNothing) {
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  const auto last = record_bytes(std::numeric_limits<std::uint32_t>::max() - 1, 32, 0x77);
  kiln_testing::write_file(key_file(), std::string(last.begin(), last.end()));

  EXPECT_EQ(reserve().counter, std::numeric_limits<std::uint32_t>::max() - 1);
  const std::string exhausted = kiln_testing::read_file(key_file());
  EXPECT_EQ(stored_counter(bytes_of(exhausted)), std::numeric_limits<std::uint32_t>::max());

  auto refused = run(reserve_sealing_key());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Encryption key counter is exhausted, refusing to reuse a nonce");
  EXPECT_EQ(kiln_testing::read_file(key_file()), exhausted);
}

TEST_F(KeyPhaseTest, CounterNeverFallsBelowWhatAnotherProcessSaved) {
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  EXPECT_EQ(reserve().counter, 1u);
  // Another process seeds five times under the same key meanwhile.
  auto stored = decode_key_record(bytes_of(kiln_testing::read_file(key_file()))).value();
  const auto advanced = encode_key_record(KeyRecord(stored.counter + 5, stored.key));
  kiln_testing::write_file(key_file(), std::string(advanced.begin(), advanced.end()));

  EXPECT_EQ(reserve().counter, 7u);
  EXPECT_EQ(stored_counter(bytes_of(kiln_testing::read_file(key_file()))), 8u);
}

TEST_F(KeyPhaseTest, TokenResetFailureSavesNoKey) {
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  std::filesystem::create_directory(base_.path() / "tokens.toml.lock");
  auto reserved = run(reserve_sealing_key());
  ASSERT_FALSE(reserved.has_value());
  EXPECT_TRUE(reserved.error().display().starts_with("Failed to lock store file: "));
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

}  // namespace
}  // namespace kiln_credential
