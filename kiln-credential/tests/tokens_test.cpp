// Listing, removing and looking at the store through the blocking calls,
// over stores in each state the key's two homes and the map can be in, with
// a fake secure store in place of the system's.

#include "kiln_credential/tokens.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_base/environment.hpp"
#include "kiln_credential/key_record.hpp"
#include "kiln_credential/sealing.hpp"
#include "kiln_credential/token_map.hpp"
#include "kiln_testing/fixtures.hpp"
#include "key/key_state_testing.hpp"
#include "support/fake_secure_store.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::read_file;
using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;
using State = KeyHomeStatus::State;

// Each test arranges a store in a temporary folder, makes blocking calls on it, and checks the
// answers along with what is left on disk and in the fake keyring. A store is arranged either
// through seed calls or by writing key records and the map directly, which allows mixes of keys
// that seeding alone would not give. Key state outlives a call within the process, so tests reset
// it between arranging and asking wherever the answer must come from the key's homes. The two keys
// differ, so a token sealed under one shows which home was reached.
const std::vector<std::uint8_t> kKeyringKey(32, 0x11);
const std::vector<std::uint8_t> kFileKey(32, 0x22);

class TokensTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_key_state_for_testing(&keyring_); }
  // The framework calls this before it destroys the fixture's members, so the pointer to keyring_
  // is given up while the fake still exists.
  void TearDown() override { reset_key_state_for_testing(nullptr); }

  // The fixture does not create this folder; tests of a missing store rely on that.
  std::filesystem::path folder() const { return base_.path() / "store"; }
  std::filesystem::path map_file() const { return folder() / "tokens.toml"; }
  std::filesystem::path key_file() const { return folder() / "sec-kiln_encryption_key"; }

  // A process that starts afresh: nothing remembered of the last call.
  void new_process() { reset_key_state_for_testing(&keyring_); }

  void put_key_in_keyring(const std::vector<std::uint8_t>& key, std::uint32_t counter) {
    // The record is set directly in the fake and not through a store call, so keyring_.writes
    // stays at 0 for the test that checks it.
    keyring_.key_secret() = encode_key_record(KeyRecord(counter, key));
  }
  void put_key_in_file(const std::vector<std::uint8_t>& key, std::uint32_t counter) {
    // This may be the first step to touch the store, and create_directories accepts a folder that
    // already exists.
    std::filesystem::create_directories(folder());
    const auto record = encode_key_record(KeyRecord(counter, key));
    kiln_testing::write_file(key_file(), std::string(record.begin(), record.end()));
    // Without a perm_options argument this replaces the mode, so the file ends as 0600 whatever
    // the umask gave it.
    std::filesystem::permissions(key_file(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // tokens.toml with one token of alice under `key`.
  void write_map_under(const std::vector<std::uint8_t>& key) {
    // Unlike write_mixed_map, this does not make the folder; its caller runs put_key_in_file
    // first, which does.
    TokenMap map;
    map.remotes.push_back(RemoteIdentity{
        "svc://h/r", {IdentityToken{"alice", seal_user_token(key, 4, "a-token").value(), {}, std::nullopt}}});
    kiln_testing::write_file(map_file(), serialize_token_map(map).value());
  }
  // tokens.toml with alice's token under the keyring's key and bob's under
  // the file's, both at svc://h/r, and carol's (a text that is no sealed
  // token) at svc://h/s.
  void write_mixed_map() {
    std::filesystem::create_directories(folder());
    TokenMap map;
    // The entries differ in every listed detail: counter 4 against 7, a domain for alice only, a
    // refresh token for bob only. A listing that swapped them would fail.
    map.remotes.push_back(RemoteIdentity{
        "svc://h/r",
        {IdentityToken{"alice", seal_user_token(kKeyringKey, 4, "a-token").value(), {"h"}, std::nullopt},
         IdentityToken{"bob", seal_user_token(kFileKey, 7, "b-token").value(), {}, std::string("refresh")}}});
    map.remotes.push_back(
        RemoteIdentity{"svc://h/s", {IdentityToken{"carol", "not sealed", {}, std::nullopt}}});
    kiln_testing::write_file(map_file(), serialize_token_map(map).value());
  }

  // base_ must stay above path_, whose initializer calls base_.path(): members are constructed in
  // the order they are declared.
  TempDir base_;
  ScopedEnv path_{"KILN_AUTH_PATH", (base_.path() / "store").string()};
  // Unset for the test, so that a KILN_AUTH_STORE in the caller's environment cannot change which
  // home is used.
  ScopedEnv choice_{"KILN_AUTH_STORE", std::nullopt};
  testing::FakeSecureStore keyring_;
};

// Both homes hold a key here, so alice's token opens through the keyring and bob's through the
// file in a single listing.
TEST_F(TokensTest, ListShowsEveryTokenWithItsCounterAndWhetherItOpens) {
  put_key_in_keyring(kKeyringKey, 5);
  put_key_in_file(kFileKey, 8);
  write_mixed_map();

  auto listing = list_identity_tokens_blocking();
  ASSERT_TRUE(listing.has_value()) << listing.error().display();
  EXPECT_EQ(listing->token_map, map_file());
  // This stops the test before the indexing below could run past the end.
  ASSERT_EQ(listing->tokens.size(), 3u);
  const TokenEntry& alice = listing->tokens[0];
  EXPECT_EQ(alice.remote, "svc://h/r");
  EXPECT_EQ(alice.user_id, "alice");
  EXPECT_EQ(alice.acceptable_root_domains, std::vector<std::string>{"h"});
  EXPECT_EQ(alice.counter, 4u);
  EXPECT_TRUE(alice.opens);
  EXPECT_FALSE(alice.has_refresh_token);
  EXPECT_EQ(listing->tokens[1].user_id, "bob");
  EXPECT_EQ(listing->tokens[1].counter, 7u);
  EXPECT_TRUE(listing->tokens[1].opens);
  EXPECT_TRUE(listing->tokens[1].has_refresh_token);
  EXPECT_EQ(listing->tokens[2].remote, "svc://h/s");
  // Carol's text has no counter to show, yet the entry is listed all the same and does not fail
  // the call.
  EXPECT_EQ(listing->tokens[2].counter, std::nullopt);
  EXPECT_FALSE(listing->tokens[2].opens);

  // With the keyring locked, alice's token no longer opens, and the listing
  // says why; nothing was written anywhere.
  const std::string map_before = read_file(map_file());
  // The first listing may have left the keyring's key remembered; without this reset alice's token
  // could still open and the read failure would go unseen.
  new_process();
  keyring_.read_failure = SecureStoreError::platform_failure("the collection is locked");
  listing = list_identity_tokens_blocking();
  ASSERT_TRUE(listing.has_value()) << listing.error().display();
  EXPECT_FALSE(listing->tokens[0].opens);
  // The file's key is reached without the keyring, so the lock costs only the token sealed under
  // the keyring's key.
  EXPECT_TRUE(listing->tokens[1].opens);
  ASSERT_EQ(listing->absences.size(), 1u);
  EXPECT_NE(listing->absences[0].find("the collection is locked"), std::string::npos) << listing->absences[0];
  EXPECT_EQ(read_file(map_file()), map_before);
  EXPECT_EQ(keyring_.writes, 0);
}

TEST_F(TokensTest, ListingAStoreThatIsNotThereListsNothingAndMakesNothing) {
  auto listing = list_identity_tokens_blocking();
  ASSERT_TRUE(listing.has_value()) << listing.error().display();
  EXPECT_TRUE(listing->tokens.empty());
  EXPECT_FALSE(std::filesystem::exists(folder()));
  // A store with no map gives no reason to ask for a key, so the keyring is not touched even for
  // reading.
  EXPECT_EQ(keyring_.reads + keyring_.writes, 0);

  // A map that cannot be read is an error, not an empty list.
  std::filesystem::create_directories(folder());
  // An array that is never closed is not valid TOML, so parsing fails.
  kiln_testing::write_file(map_file(), "remotes = [");
  listing = list_identity_tokens_blocking();
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().code(), StoreErrorCode::kMapUnreadable);
}

TEST_F(TokensTest, RemoveTakesOutOneTokenAndKeepsEveryOther) {
  // Two tokens at one remote and one at another cover both removals: one that leaves the remote in
  // place and one that empties it.
  ASSERT_TRUE(seed_identity_token_blocking("svc://h/r", "alice", "a-token", {"d"}).has_value());
  ASSERT_TRUE(seed_identity_token_blocking("svc://h/r", "bob", "b-token", {}).has_value());
  ASSERT_TRUE(seed_identity_token_blocking("svc://h/s", "alice", "s-token", {}).has_value());
  const std::string before = read_file(map_file());
  // A copy, so that the later comparison is with the record as it was and not with the fake's
  // current one.
  const auto key_before = keyring_.key_secret();

  // Removing bob's token leaves the file as if he had never been seeded.
  auto map = parse_token_map(before).value();
  // Index 1 is bob because he was seeded after alice. The expected text comes from parsing and
  // serializing again, so the comparison below covers the whole file byte for byte.
  map.remotes[0].token.erase(map.remotes[0].token.begin() + 1);
  const std::string without_bob = serialize_token_map(map).value();
  ASSERT_TRUE(remove_identity_token_blocking("svc://h/r//", "bob").has_value());
  EXPECT_EQ(read_file(map_file()), without_bob);

  // The last token of a remote takes the remote with it.
  map.remotes.erase(map.remotes.begin() + 1);
  ASSERT_TRUE(remove_identity_token_blocking("svc://h/s", "alice").has_value());
  EXPECT_EQ(read_file(map_file()), serialize_token_map(map).value());

  // The key is neither read for this nor changed.
  EXPECT_EQ(keyring_.key_secret(), key_before);
  // Reading alice's token proves more than the comparison of bytes: what was kept in the map still
  // opens under the key.
  auto alice = read_identity_token_blocking("svc://h/r", "alice");
  ASSERT_TRUE(alice.has_value()) << alice.error().display();
  EXPECT_EQ(alice->view(), "a-token");

  // Removing everything leaves an empty map, which a seed fills again.
  ASSERT_TRUE(remove_identity_token_blocking("svc://h/r", "alice").has_value());
  // The file stays and holds an explicit empty list, so the next seed starts from a map that
  // parses.
  EXPECT_EQ(read_file(map_file()), "remotes = []\n");
  ASSERT_TRUE(seed_identity_token_blocking("svc://h/r", "alice", "again", {}).has_value());
  EXPECT_EQ(read_identity_token_blocking("svc://h/r", "alice")->view(), "again");
}

TEST_F(TokensTest, RemoveThatFindsNothingToRemoveChangesNothing) {
  // No store at all: nothing is made for the question.
  auto nothing = remove_identity_token_blocking("svc://h/r", "alice");
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().code(), StoreErrorCode::kNotFound);
  EXPECT_FALSE(std::filesystem::exists(folder()));

  ASSERT_TRUE(seed_identity_token_blocking("svc://h/r", "alice", "a-token", {}).has_value());
  const std::string before = read_file(map_file());
  // The time catches a rewrite with identical bytes, which comparing the text alone would miss.
  const auto modified = std::filesystem::last_write_time(map_file());
  // Four near misses: an unknown user, an unknown remote, a remote that is only a prefix of the
  // stored one, and one that differs in the case of its scheme. None of them may match.
  for (const auto& [remote, user] : {std::pair{"svc://h/r", "bob"}, std::pair{"svc://h/other", "alice"},
                                     std::pair{"svc://h", "alice"}, std::pair{"SVC://h/r", "alice"}}) {
    SCOPED_TRACE(std::string(remote) + " " + user);
    auto missing = remove_identity_token_blocking(remote, user);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), StoreErrorCode::kNotFound);
  }
  EXPECT_EQ(read_file(map_file()), before);
  EXPECT_EQ(std::filesystem::last_write_time(map_file()), modified);

  // A map that cannot be read is kept as it is, and said to be unreadable.
  kiln_testing::write_file(map_file(), "remotes = [ # half a file");
  auto unreadable = remove_identity_token_blocking("svc://h/r", "alice");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().code(), StoreErrorCode::kMapUnreadable);
  // The text is compared whole, comment included, so an attempt to repair or replace the file
  // would show.
  EXPECT_EQ(read_file(map_file()), "remotes = [ # half a file");
}

// What status reports for each state of the store: the homes' states, the
// counts, and whether it calls the store well.
TEST_F(TokensTest, StatusDescribesEachStateOfTheStore) {
  // arrange builds the store from nothing, and the fields after it are what status must report
  // once the key state has been reset.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    State secure;
    State file;
    std::size_t tokens;
    std::size_t opening;
    bool well;
    std::vector<std::string> problems_mention;
  };
  // A failed ASSERT here returns from the lambda only, which is why the loop checks
  // HasFatalFailure after arranging.
  const auto seed = [](const char* user) {
    ASSERT_TRUE(seed_identity_token_blocking("svc://h/r", user, "t", {}).has_value());
  };
  const Case cases[] = {
      {"keyring only", [&] { seed("alice"); }, State::kHoldsKey, State::kNoKey, 1, 1, true, {}},
      {"fallback only",
       [&] {
         // The choice lasts only while seeding. Status then runs without it, asks the keyring too
         // and finds no key there.
         ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
         seed("alice");
         seed("bob");
       },
       State::kNoKey,
       State::kHoldsKey,
       2,
       2,
       true,
       {}},
      {"fallback selected",
       [&] {
         // Seeding comes first so that the key lands in the keyring. The variable is then set
         // without a scope of its own, because it must still hold when status is asked; the
         // keyring is then not asked and the one token does not open.
         seed("alice");
         kiln_base::set_env("KILN_AUTH_STORE", "fallback");
       },
       State::kNotAsked,
       State::kNoKey,
       1,
       0,
       false,
       {"under no key this session can reach", "KILN_AUTH_STORE"}},
      {"keyring locked",
       [&] {
         // The failure must follow the seed, which needs a working keyring to seal the token.
         seed("alice");
         keyring_.read_failure = SecureStoreError::platform_failure("the collection is locked");
       },
       State::kLocked,
       State::kNoKey,
       1,
       0,
       false,
       {"1 of the 1 token", "the collection is locked"}},
      {"keyring unreachable",
       [&] {
         seed("alice");
         keyring_.read_failure = SecureStoreError::no_storage_access("no D-Bus session bus");
       },
       State::kUnreachable,
       State::kNoKey,
       1,
       0,
       false,
       {"no D-Bus session bus"}},
      {"both homes, one key",
       [&] {
         // A key in both homes is no problem in itself: with the same record in each, status calls
         // the store well.
         put_key_in_keyring(kKeyringKey, 9);
         put_key_in_file(kKeyringKey, 9);
         write_map_under(kKeyringKey);
       },
       State::kHoldsKey,
       State::kHoldsKey,
       1,
       1,
       true,
       {}},
      {"mixed keys",
       [&] {
         // Alice's token opens through the keyring and bob's through the file, while carol's text
         // opens under neither: 2 of 3 open, and the problem text counts the 1 that does not.
         put_key_in_keyring(kKeyringKey, 5);
         put_key_in_file(kFileKey, 8);
         write_mixed_map();
       },
       State::kHoldsKey,
       State::kHoldsKey,
       3,
       2,
       false,
       {"hold different keys", "1 of the 3 tokens"}},
      {"damaged key file",
       [&] {
         // The token is sealed under a good key file, which is then overwritten. The map stays
         // readable, so the token is counted but cannot open.
         ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
         seed("alice");
         kiln_testing::write_file(key_file(), "short");
       },
       State::kNoKey,
       State::kRefused,
       1,
       0,
       false,
       {"is damaged", "under no key this session can reach"}},
      {"unreadable map",
       [&] {
         // Status itself succeeds and reports the map as a problem. Both counts are 0 although a
         // token was seeded and the keyring still holds its key.
         seed("alice");
         kiln_testing::write_file(map_file(), "remotes = [");
       },
       State::kHoldsKey,
       State::kNoKey,
       0,
       0,
       false,
       {"Failed to load token map"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder());
    // Declared inside the loop so that a value set by arrange, as in the fallback selected case,
    // ends with its own case.
    ScopedEnv choice("KILN_AUTH_STORE", std::nullopt);
    // Keys and failures left from the case before would spoil the next: a keyring still locked,
    // for example, would make its seed fail.
    keyring_.secrets.clear();
    keyring_.read_failure.reset();
    new_process();
    c.arrange();
    if (HasFatalFailure()) return;
    // This drops the key remembered while arranging, so status has to look at both homes as they
    // now are.
    new_process();

    auto status = store_status_blocking();
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_TRUE(status->folder_exists);
    EXPECT_EQ(status->secure_store.state, c.secure) << status->secure_store.detail;
    EXPECT_EQ(status->fallback_file.state, c.file) << status->fallback_file.detail;
    EXPECT_EQ(status->tokens, c.tokens);
    EXPECT_EQ(status->tokens_opening, c.opening);
    EXPECT_EQ(status->all_well(), c.well);
    // The problems are joined because a case names the words expected, not which problem holds
    // them or in what order.
    std::string problems;
    for (const std::string& problem : status->problems) problems += problem + "\n";
    for (const std::string& expected : c.problems_mention) {
      EXPECT_NE(problems.find(expected), std::string::npos) << expected << " in:\n" << problems;
    }
    if (c.well) {
      EXPECT_EQ(problems, "");
    }
  }
}

TEST_F(TokensTest, StatusOfAStoreThatIsNotThereMakesNothing) {
  auto status = store_status_blocking();
  ASSERT_TRUE(status.has_value()) << status.error().display();
  // A missing folder is an answer and not an error: the call succeeds, still names where the
  // folder and key file would be, and does not call the store well.
  EXPECT_FALSE(status->folder_exists);
  EXPECT_EQ(status->folder, folder());
  EXPECT_EQ(status->fallback_file.where, key_file().string());
  EXPECT_FALSE(status->all_well());
  EXPECT_FALSE(std::filesystem::exists(folder()));
  EXPECT_EQ(keyring_.reads + keyring_.writes, 0);
}

// A program tells the keyring's state apart by the error's code.
TEST_F(TokensTest, ReadFailuresCarryACodeAProgramCanTest) {
  // A sealed token must be in the map first, since that is what makes the missing key of the last
  // case a refusal and not a fresh start.
  ASSERT_TRUE(seed_identity_token_blocking("svc://h/r", "alice", "t", {}).has_value());
  struct Case {
    std::optional<SecureStoreError> failure;
    StoreErrorCode code;
  };
  const Case cases[] = {
      {SecureStoreError::platform_failure("the collection is locked"), StoreErrorCode::kKeyringLocked},
      {SecureStoreError::no_storage_access("no D-Bus session bus"), StoreErrorCode::kKeyringUnreachable},
      {SecureStoreError::no_entry(), StoreErrorCode::kKeyRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(code_name(c.code));
    // Each case needs the key to be read again; a remembered one would hide the failure set next.
    new_process();
    keyring_.read_failure = c.failure;
    auto read = read_identity_token_blocking("svc://h/r", "alice");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code(), c.code) << read.error().display();
    // A seed over the stored token is refused for the same reason.
    auto seeded = seed_identity_token_blocking("svc://h/r", "bob", "t", {});
    ASSERT_FALSE(seeded.has_value());
    EXPECT_EQ(seeded.error().code(), c.code) << seeded.error().display();
  }
  keyring_.read_failure.reset();
  new_process();
  // With the keyring working again, not found shows that none of the three refused seeds left a
  // token for bob.
  EXPECT_EQ(read_identity_token_blocking("svc://h/r", "bob").error().code(), StoreErrorCode::kNotFound);
}

}  // namespace
}  // namespace kiln_credential
