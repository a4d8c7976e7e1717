// The key phase: finding the key again in either home, making a new one with
// a token reset only where no token needs the old one, and reserving one
// counter per seal, against a fake secure store that fails on demand.
//
// Over 400 lines because the phase has that many ways to end: each case is
// a scenario of the two homes (what each holds, which one answers), and
// they share one fixture and its helpers.

#include "kiln_credential/key_record.hpp"
#include "kiln_credential/file_lock.hpp"
#include "kiln_credential/key_store.hpp"
#include "kiln_credential/sealing_key.hpp"

#include <functional>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "kiln_base/environment.hpp"
#include "kiln_base/runtime.hpp"
#include "kiln_credential/sealing.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_testing/async.hpp"
#include "kiln_testing/fixtures.hpp"
#include "support/fake_secure_store.hpp"
#include "support/key_phase_fixture.hpp"
#include "key/key_phase.hpp"
#include "key/key_state_testing.hpp"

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

// A seed holds both lock files, the map's found beside the key file's, from
// the moment it has them until it lets the store go: no other taker gets
// either meanwhile, and the map's is the one every other caller takes.
TEST_F(KeyPhaseTest, ASeedHoldsBothLockFilesUntilItLetsTheStoreGo) {
  LockLedger ledger;
  auto held = run(hold_store_for_seed(ledger));
  ASSERT_TRUE(held.has_value()) << held.error().display();
  std::optional<HeldStore> store(std::move(*held));
  const std::filesystem::path map_lock = store->token_map.file.lock.lock_path();
  for (const std::filesystem::path& path : {key_file(), token_map()}) {
    SCOPED_TRACE(path.string());
    auto other = try_acquire_file_lock(path);
    ASSERT_TRUE(other.has_value()) << other.error().display();
    EXPECT_FALSE(other->has_value());
  }

  store.reset();
  for (const std::filesystem::path& path : {key_file(), token_map()}) {
    SCOPED_TRACE(path.string());
    auto other = try_acquire_file_lock(path);
    ASSERT_TRUE(other.has_value()) << other.error().display();
    ASSERT_TRUE(other->has_value());
    if (path == token_map()) {
      EXPECT_EQ((*other)->lock_path(), map_lock);
    }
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
  ASSERT_TRUE(store_.key_secret().has_value());
  EXPECT_EQ(store_.key_secret()->size(), 36u);
  EXPECT_EQ(stored_counter(*store_.key_secret()), 2u);
  EXPECT_EQ(store_.target, "kiln_encryption_key");
  EXPECT_EQ(store_.service, "com.brightmoor.zel");
  EXPECT_EQ(store_.user, "identity");
  EXPECT_FALSE(std::filesystem::exists(key_file()));

  // The next seed of the process uses the slot and the following counter.
  const SealingKey second = reserve();
  EXPECT_EQ(second.counter, 2u);
  EXPECT_EQ(second.key, first.key);
  EXPECT_EQ(stored_counter(*store_.key_secret()), 3u);
  EXPECT_EQ(store_.creates, 1);
}

TEST_F(KeyPhaseTest, AnotherProcessFindsTheStoredKey) {
  store_.key_secret() = record_bytes(7, 32, 0x5A);
  const SealingKey reserved = reserve();
  EXPECT_EQ(reserved.counter, 7u);
  EXPECT_EQ(reserved.key, std::vector<std::uint8_t>(32, 0x5A));
  EXPECT_EQ(stored_counter(*store_.key_secret()), 8u);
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
  // The switch is the store's own: the environment, which other threads may
  // be reading and child processes inherit, is left alone.
  EXPECT_FALSE(use_secure_store());
  EXPECT_FALSE(kiln_base::read_env("KILN_AUTH_STORE").has_value());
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

// With a record in each home, which one is used and where its counter moves.
TEST_F(KeyPhaseTest, RecordsInBothHomes) {
  const std::vector<std::uint8_t> secure_key(32, 0x11);
  const std::vector<std::uint8_t> file_key(32, 0x22);
  // A token sealed under `key`, in a map of one remote.
  const auto map_sealed_under = [](const std::vector<std::uint8_t>& key) {
    const std::string sealed = seal_user_token(key, 1, "t").value();
    return "[[remotes]]\nremote = \"r\"\n[[remotes.token]]\nuser_id = \"u\"\ntoken = \"" + sealed +
           "\"\nacceptable_root_domains = []\n";
  };
  struct Case {
    const char* name;
    std::uint32_t secure_counter;
    bool same_key;
    std::optional<std::string> map;  // tokens.toml, when there is one
    std::uint32_t expected_counter;
    bool expect_secure_home;
  };
  const Case cases[] = {
      // One key in both (an older store saved it to each): the higher counter,
      // advanced in both, so that neither can hand out a used one again.
      {"same key, file ahead", 5, true, std::nullopt, 9, true},
      {"same key, secure store ahead", 12, true, std::nullopt, 12, true},
      // Different keys: the one that opens the stored tokens.
      {"different keys, no tokens", 40, false, std::nullopt, 40, true},
      {"different keys, tokens of the file's key", 40, false, map_sealed_under(file_key), 9, false},
      {"different keys, tokens of the secure store's key", 40, false, map_sealed_under(secure_key), 40, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    reset_key_state_for_testing(&store_);
    std::filesystem::remove(token_map());
    if (row.map) kiln_testing::write_file(token_map(), *row.map);
    store_.key_secret() = encode_key_record(KeyRecord(row.secure_counter, secure_key));
    const auto file_record = encode_key_record(KeyRecord(9, row.same_key ? secure_key : file_key));
    write_key_file(file_record);
    const std::string map_before = row.map ? kiln_testing::read_file(token_map()) : "";

    const SealingKey reserved = reserve();
    EXPECT_EQ(reserved.counter, row.expected_counter);
    const auto& home_key = row.expect_secure_home ? secure_key : file_key;
    EXPECT_EQ(reserved.key, row.same_key ? secure_key : home_key);
    if (row.same_key) {
      EXPECT_EQ(stored_counter(*store_.key_secret()), row.expected_counter + 1);
      EXPECT_EQ(stored_counter(bytes_of(kiln_testing::read_file(key_file()))), row.expected_counter + 1);
    } else if (row.expect_secure_home) {
      EXPECT_EQ(stored_counter(*store_.key_secret()), row.expected_counter + 1);
      EXPECT_EQ(bytes_of(kiln_testing::read_file(key_file())), file_record);
    } else {
      EXPECT_EQ(stored_counter(*store_.key_secret()), row.secure_counter);
      EXPECT_EQ(stored_counter(bytes_of(kiln_testing::read_file(key_file()))), row.expected_counter + 1);
    }
    if (row.map) {
      EXPECT_EQ(kiln_testing::read_file(token_map()), map_before);
    }
  }
}

// A record is advanced in the home it came from and nowhere else: two homes
// that both move on would hand out the same counter twice.
TEST_F(KeyPhaseTest, CounterIsSavedWhereTheRecordWasFound) {
  struct Case {
    const char* name;
    std::optional<SecureStoreError> read_failure;
    std::optional<SecureStoreError> write_failure;
  };
  const Case cases[] = {
      {"secure store has no entry", std::nullopt, std::nullopt},
      {"secure store cannot be reached", SecureStoreError::no_storage_access("no bus"),
       SecureStoreError::no_storage_access("no bus")},
      {"secure store locked", SecureStoreError::platform_failure("collection 'login' is locked"),
       SecureStoreError::platform_failure("collection 'login' is locked")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    reset_key_state_for_testing(&store_);
    store_.key_secret().reset();
    store_.writes = 0;
    store_.read_failure = row.read_failure;
    store_.write_failure = row.write_failure;
    write_key_file(record_bytes(12, 32, 0x66));

    EXPECT_EQ(reserve().counter, 12u);
    EXPECT_EQ(reserve().counter, 13u);
    EXPECT_EQ(stored_counter(bytes_of(kiln_testing::read_file(key_file()))), 14u);
    EXPECT_EQ(store_.writes, 0);
    EXPECT_FALSE(store_.key_secret().has_value());
    EXPECT_FALSE(kiln_base::read_env("KILN_AUTH_STORE").has_value());
  }
}

TEST_F(KeyPhaseTest, SecureStoreThatReadsButWillNotSaveFailsTheSeedAndWritesNoCopy) {
  store_.key_secret() = record_bytes(7, 32, 0x5A);
  store_.write_failure = SecureStoreError::platform_failure("the call was refused");
  LogCapture capture;

  auto reserved = run(reserve_sealing_key());
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().display(),
            "Failed to save the encryption key's advanced counter in secure storage: Platform secure "
            "storage failure: the call was refused");
  EXPECT_EQ(stored_counter(*store_.key_secret()), 7u);
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  EXPECT_FALSE(kiln_base::read_env("KILN_AUTH_STORE").has_value());

  // The next seed of the process starts from the same counter, not past it.
  store_.write_failure.reset();
  EXPECT_EQ(reserve().counter, 7u);
  EXPECT_EQ(stored_counter(*store_.key_secret()), 8u);
}

// Only a missing file means "no record". Anything else in its place stops
// the seed, names the file and changes nothing.
TEST_F(KeyPhaseTest, DamagedFallbackKeyFileFailsAndChangesNothing) {
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  const std::string map = "remotes = []\n# keep\n";
  struct Case {
    std::size_t length;
    const char* says;
  };
  const Case cases[] = {{0, "holds 0 bytes"},  {3, "holds 3 bytes"},   {4, "holds 4 bytes"},
                        {5, "holds 5 bytes"},  {35, "holds 35 bytes"}, {37, "holds 37 bytes"},
                        {20, "holds 20 bytes"}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.length);
    reset_key_state_for_testing(&store_);
    kiln_testing::write_file(token_map(), map);
    const auto damaged = std::vector<std::uint8_t>(row.length, 0x01);
    write_key_file(damaged);

    auto reserved = run(reserve_sealing_key());
    ASSERT_FALSE(reserved.has_value());
    const std::string text = reserved.error().display();
    EXPECT_NE(text.find(key_file().string()), std::string::npos) << text;
    EXPECT_NE(text.find(row.says), std::string::npos) << text;
    EXPECT_EQ(bytes_of(kiln_testing::read_file(key_file())), damaged);
    EXPECT_EQ(kiln_testing::read_file(token_map()), map);
  }
}

TEST_F(KeyPhaseTest, DirectoryInPlaceOfTheKeyFileFailsWithoutANewKey) {
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  std::filesystem::create_directory(key_file());
  kiln_testing::write_file(token_map(), "remotes = []\n# keep\n");
  LogCapture capture;

  auto reserved = run(reserve_sealing_key());
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().display(), "Failed to read secret from fallback path: \"" + key_file().string() +
                                            "\": is a directory, not a key file; move it away");
  EXPECT_EQ(kiln_testing::read_file(token_map()), "remotes = []\n# keep\n");
  ASSERT_EQ(capture.at_level(4).size(), 1u);
  EXPECT_TRUE(capture.at_level(4)[0].message.starts_with("Failed to read secret from fallback path: "));
}

TEST_F(KeyPhaseTest, DamagedRecordInTheSecureStoreIsNotReplaced) {
  store_.key_secret() = record_bytes(3, 16, 0x44);
  auto reserved = run(reserve_sealing_key());
  ASSERT_FALSE(reserved.has_value());
  EXPECT_TRUE(reserved.error().display().starts_with(
      "The encryption key record in the secure store is damaged: it holds 20 bytes where a record holds 36"))
      << reserved.error().display();
  EXPECT_EQ(*store_.key_secret(), record_bytes(3, 16, 0x44));
  EXPECT_EQ(store_.writes, 0);
  EXPECT_FALSE(std::filesystem::exists(token_map()));
}

// No key found while tokens.toml holds tokens: whatever the reason, the seed
// fails, says why and what to do, and changes nothing.
TEST_F(KeyPhaseTest, NoNewKeyOverStoredTokens) {
  const std::string map =
      "[[remotes]]\nremote = \"r\"\n\n[[remotes.token]]\nuser_id = \"a\"\ntoken = \"x\"\n"
      "acceptable_root_domains = []\n\n[[remotes.token]]\nuser_id = \"b\"\ntoken = \"y\"\n"
      "acceptable_root_domains = []\n";
  struct Case {
    const char* name;
    std::optional<SecureStoreError> read_failure;
    bool fallback_selected;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"the key is gone",
       std::nullopt,
       false,
       {"the secure store: No matching entry found in secure storage", "If you have a copy of the key"}},
      {"no session bus",
       SecureStoreError::no_storage_access("no D-Bus session bus"),
       false,
       {"the secure store: Couldn't access platform secure storage: no D-Bus session bus",
        "Seed where the keyring can be reached"}},
      {"keyring locked",
       SecureStoreError::platform_failure("collection 'login' is locked"),
       false,
       {"collection 'login' is locked", "Unlock the keyring"}},
      {"fallback selected",
       std::nullopt,
       true,
       {"not asked, as KILN_AUTH_STORE is \"fallback\"", "seed without KILN_AUTH_STORE=fallback"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    reset_key_state_for_testing(&store_);
    kiln_testing::write_file(token_map(), map);
    store_.read_failure = row.read_failure;
    store_.key_secret() = row.fallback_selected ? std::optional(record_bytes(4, 32, 0x12)) : std::nullopt;
    ScopedEnv choice("KILN_AUTH_STORE",
                     row.fallback_selected ? std::optional<std::string>("fallback") : std::nullopt);
    const int writes = store_.writes;

    auto reserved = run(reserve_sealing_key());
    ASSERT_FALSE(reserved.has_value());
    const std::string text = reserved.error().display();
    EXPECT_TRUE(text.starts_with("Encryption key not found, and a new key is not made: \"" +
                                 token_map().string() + "\" holds 2 tokens that only that key opens"))
        << text;
    EXPECT_NE(text.find("the fallback file \"" + key_file().string() + "\": not present"), std::string::npos)
        << text;
    EXPECT_NE(text.find("move \"" + token_map().string() + "\" away"), std::string::npos) << text;
    for (const auto& part : row.says) EXPECT_NE(text.find(part), std::string::npos) << text;
    EXPECT_EQ(kiln_testing::read_file(token_map()), map);
    EXPECT_FALSE(std::filesystem::exists(key_file()));
    EXPECT_EQ(store_.writes, writes);
  }
}

// The reset that comes with a new key reads the map first: a file that
// cannot be read or parsed is left as it is, and no key is saved.
TEST_F(KeyPhaseTest, NewKeyNeverResetsAMapThatCannotBeRead) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"not TOML", [](const auto& path) { kiln_testing::write_file(path, "remotes = [ \"unparseable\""); }},
      {"not UTF-8", [](const auto& path) { kiln_testing::write_file(path, "remotes = []\n# caf\xe9\n"); }},
      {"a directory", [](const auto& path) { std::filesystem::create_directory(path); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    reset_key_state_for_testing(&store_);
    std::filesystem::remove_all(token_map());
    row.make(token_map());
    const bool is_file = std::filesystem::is_regular_file(token_map());
    const std::string before = is_file ? kiln_testing::read_file(token_map()) : "";

    auto reserved = run(reserve_sealing_key());
    ASSERT_FALSE(reserved.has_value());
    EXPECT_TRUE(reserved.error().display().starts_with("Failed to load token map"))
        << reserved.error().display();
    if (is_file) {
      EXPECT_EQ(kiln_testing::read_file(token_map()), before);
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(token_map()));
    }
    EXPECT_FALSE(store_.key_secret().has_value());
    EXPECT_FALSE(std::filesystem::exists(key_file()));
  }
}

// Without a session bus and with no token stored, a new key is made and
// lands in the fallback file without a write to the unreachable store, and
// the process is not switched: the keyring is asked again next time.
TEST_F(KeyPhaseTest, UnreachableSecureStoreAndNoTokensMakesAKeyInTheFile) {
  store_.read_failure = SecureStoreError::no_storage_access("no D-Bus session bus");
  store_.write_failure = SecureStoreError::no_storage_access("no D-Bus session bus");

  EXPECT_EQ(reserve().counter, 1u);
  EXPECT_EQ(stored_counter(bytes_of(kiln_testing::read_file(key_file()))), 2u);
  EXPECT_EQ(kiln_testing::read_file(token_map()), "remotes = []\n");
  EXPECT_EQ(store_.writes, 0);
  EXPECT_TRUE(use_secure_store());
}

// The secure store's calls of one phase share one deadline: a store that
// answers the read and then refuses the write costs the phase that time once.
TEST_F(KeyPhaseTest, SecureStoreCallsOfOnePhaseShareOneDeadline) {
  store_.write_failure = SecureStoreError::platform_failure("the call was refused");
  const auto before = std::chrono::steady_clock::now();

  EXPECT_EQ(reserve().counter, 1u);
  EXPECT_EQ(stored_counter(bytes_of(kiln_testing::read_file(key_file()))), 2u);
  EXPECT_FALSE(use_secure_store());
  ASSERT_EQ(store_.deadlines.size(), 2u);
  EXPECT_EQ(store_.deadlines[0], store_.deadlines[1]);
  EXPECT_LE(store_.deadlines[0], std::chrono::steady_clock::now() + kSecureStoreTimeLimit);
  EXPECT_GE(store_.deadlines[0], before + kSecureStoreTimeLimit);
}

// Every seed looks at the homes afresh: a key that another tool replaced
// while this process ran is the one the next seed uses, never a copy this
// process kept.
TEST_F(KeyPhaseTest, KeyReplacedUnderARunningProcessIsTheOneUsedNext) {
  store_.key_secret() = record_bytes(7, 32, 0x5A);
  EXPECT_EQ(reserve().counter, 7u);
  store_.key_secret() = record_bytes(1, 32, 0x77);

  const SealingKey next = reserve();
  EXPECT_EQ(next.key, std::vector<std::uint8_t>(32, 0x77));
  EXPECT_EQ(next.counter, 1u);
  EXPECT_EQ(*store_.key_secret(), record_bytes(2, 32, 0x77));
}

TEST_F(KeyPhaseTest, LockedSecureStoreNeverLeadsToANewKey) {
  store_.key_secret() = record_bytes(5, 32, 0x44);
  store_.read_failure = SecureStoreError::platform_failure("collection 'login' is locked");
  kiln_testing::write_file(token_map(), "remotes = []\n# keep\n");

  auto reserved = run(reserve_sealing_key());
  ASSERT_FALSE(reserved.has_value());
  EXPECT_NE(reserved.error().display().find("collection 'login' is locked"), std::string::npos)
      << reserved.error().display();
  EXPECT_NE(reserved.error().display().find("the secure store may hold the key but did not hand it over"),
            std::string::npos)
      << reserved.error().display();
  EXPECT_EQ(stored_counter(*store_.key_secret()), 5u);
  EXPECT_EQ(store_.writes, 0);
  EXPECT_EQ(kiln_testing::read_file(token_map()), "remotes = []\n# keep\n");
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(KeyPhaseTest, ExhaustedCounterRefusesAndChangesNothing) {
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  write_key_file(record_bytes(std::numeric_limits<std::uint32_t>::max() - 1, 32, 0x77));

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
