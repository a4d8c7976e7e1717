// The read side: finding a user's token by the seed's own rule, opening it
// to its plain text, and reading through the blocking calls.

#include "kiln_credential/read.hpp"

#include <gtest/gtest.h>

#include "kiln_credential/tokens.hpp"
#include "kiln_credential/key_record.hpp"
#include "kiln_credential/sealing.hpp"
#include "kiln_credential/seed.hpp"
#include "kiln_credential/token_lookup.hpp"
#include "kiln_credential/token_text.hpp"
#include "kiln_testing/fixtures.hpp"
#include "support/fake_secure_store.hpp"
#include "key/key_state_testing.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;

// Sets only the user and the sealed text; the other fields keep their defaults. The sealed text is
// stored as given, so plain labels such as "A1" do for the lookup cases, which never open it,
// while the tests that read a token back pass real sealed text.
IdentityToken token_for(std::string user, std::string sealed) {
  IdentityToken token;
  token.user_id = std::move(user);
  token.token = std::move(sealed);
  return token;
}

TEST(TokenLookupTest, FindsTheFirstTokenOfTheUserInTheFirstMatchingRemote) {
  TokenMap map;
  // User a appears twice under one remote, and the lookup must stop at "A1"; returning "A2" would
  // mean that a later duplicate wins.
  map.remotes.push_back(
      RemoteIdentity{"svc://h/r", {token_for("a", "A1"), token_for("b", "B1"), token_for("a", "A2")}});
  // The same remote again, further down: the search ends at the first entry with this name even
  // when the user is missing there, so c is reported as not found.
  map.remotes.push_back(RemoteIdentity{"svc://h/r", {token_for("c", "C-shadowed")}});
  map.remotes.push_back(RemoteIdentity{"svc://h/s/", {token_for("a", "S1")}});
  map.remotes.push_back(RemoteIdentity{"SVC://h/r", {token_for("a", "UPPER")}});

  struct Case {
    const char* remote;
    const char* user;
    std::optional<std::string> sealed;  // nothing: TokenNotFound
  };
  const Case cases[] = {
      {"svc://h/r", "a", "A1"},
      {"svc://h/r///", "b", "B1"},       // the asked remote's trailing slashes
                                         // go
      {"svc://h/r", "c", std::nullopt},  // only the first matching remote counts
      {"svc://h/s", "a", std::nullopt},  // a stored remote is compared as stored
      {"SVC://h/r", "a", "UPPER"},       // byte for byte, no case folding
      {"svc://h/r", "A", std::nullopt},
      {"svc://h", "a", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.remote) + " " + row.user);
    auto found = find_identity_token(map, row.remote, row.user);
    if (row.sealed) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ((*found)->token, *row.sealed);
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_TRUE(found.error().is_not_found());
      EXPECT_EQ(found.error().display(), "No token stored");
    }
  }
}

TEST(TokenTextTest, OpensToTheSeededBytesWithoutThePadding) {
  const std::vector<std::uint8_t> key(32, 0x42);
  // The explicit length of 9 keeps the zero byte and what follows it: three letters, two bytes for
  // the accented one, a space, the zero, a space and x. Built from the literal alone, the string
  // would end after six bytes. The empty token checks that opening can give back nothing at all
  // and still succeed.
  for (const std::string& token : {std::string(), std::string("t"), std::string("caf\xc3\xa9 \0 x", 9)}) {
    SCOPED_TRACE(token.size());
    const std::string sealed = seal_user_token(key, 3, token).value();
    auto text = open_token_text(key, sealed);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(text->view(), token);

    // The view is taken afresh from the new owner; the moved-from text is not read again.
    TokenText moved = std::move(*text);
    EXPECT_EQ(moved.view(), token);
  }
  // The two keys differ in every byte, 0x42 against 0x43. Opening under the wrong one must give an
  // error, not unreadable text passed off as a token.
  auto wrong_key = open_token_text(std::vector<std::uint8_t>(32, 0x43), seal_user_token(key, 3, "t").value());
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_TRUE(wrong_key.error().display().starts_with("Failed to open user token"))
      << wrong_key.error().display();
}

// Points the library at a store folder that does not exist yet and at a fake secure store, so that
// each test starts with no key, no map and nothing remembered from an earlier test.
class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_key_state_for_testing(&store_); }
  // Runs before the members are destroyed, so the key state lets go of store_ while it still
  // exists.
  void TearDown() override { reset_key_state_for_testing(nullptr); }

  // Must stay declared before path_, whose initializer calls base_.path(); members are initialized
  // in the order of their declaration.
  TempDir base_;
  ScopedEnv path_{"KILN_AUTH_PATH", (base_.path() / "store").string()};
  // With the variable unset the secure store is chosen, so seeds in these tests keep their key in
  // store_ and not in a file.
  ScopedEnv choice_{"KILN_AUTH_STORE", std::nullopt};
  testing::FakeSecureStore store_;
};

TEST_F(ReadTest, ASeededTokenReadsBackThroughTheBlockingCalls) {
  // Seeded with a trailing slash and read back without one below. Stored remotes are compared as
  // stored, so this works only because the seed files the remote without its slash.
  ASSERT_TRUE(seed_identity_token_blocking("svc://h/r/", "alice", "the-token", {}).has_value());
  ASSERT_TRUE(seed_identity_token_blocking("svc://h/r", "bob", "bobs-token", {"d"}).has_value());

  // A reader in another process: nothing remembered.
  reset_key_state_for_testing(&store_);
  auto alice = read_identity_token_blocking("svc://h/r", "alice");
  ASSERT_TRUE(alice.has_value()) << alice.error().display();
  EXPECT_EQ(alice->view(), "the-token");
  auto bob = read_identity_token_blocking("svc://h/r//", "bob");
  ASSERT_TRUE(bob.has_value()) << bob.error().display();
  EXPECT_EQ(bob->view(), "bobs-token");

  // Reading advances no counter: the next seed seals with the next one.
  const auto stored = decode_key_record(*store_.key_secret()).value();
  // The record holds the next counter to hand out. The two seeds used 1 and 2, which leaves 3; a
  // higher number would mean that one of the reads had reserved a counter.
  EXPECT_EQ(stored.counter, 3u);
}

TEST_F(ReadTest, NothingFiledIsTokenNotFoundAndReadingCreatesNothing) {
  auto no_store = read_identity_token_blocking("svc://h/r", "alice");
  ASSERT_FALSE(no_store.has_value());
  EXPECT_TRUE(no_store.error().is_not_found());
  EXPECT_FALSE(std::filesystem::exists(base_.path() / "store"));
  // With no token to open, the read ends before it asks the secure store for a key.
  EXPECT_EQ(store_.reads + store_.writes, 0);

  ASSERT_TRUE(seed_identity_token_blocking("svc://h/r", "alice", "t", {}).has_value());
  // Now the map exists, and each pair misses in one part only: a known remote with an unknown
  // user, then a known user under an unknown remote.
  for (const auto& [remote, user] : {std::pair{"svc://h/r", "bob"}, std::pair{"svc://h/other", "alice"}}) {
    SCOPED_TRACE(std::string(remote) + " " + user);
    auto missing = read_identity_token_blocking(remote, user);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is_not_found());
  }
}

TEST_F(ReadTest, AMapThatCannotBeParsedIsAnErrorNotAMissingToken) {
  ASSERT_TRUE(seed_identity_token_blocking("svc://h/r", "alice", "t", {}).has_value());
  // Overwrites the good map with an array that is never closed. Were this reported as not found, a
  // caller could not tell a damaged store from a user who was never seeded.
  kiln_testing::write_file(base_.path() / "store" / "tokens.toml", "remotes = [");
  auto read = read_identity_token_blocking("svc://h/r", "alice");
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(read.error().is_not_found());
  EXPECT_TRUE(read.error().display().starts_with("Failed to load token map")) << read.error().display();
}

// A store left with a key in each home and tokens under each (by an older
// version): every token opens under the key that sealed it, while that key
// can be reached; a token whose key is out of reach says so.
TEST_F(ReadTest, EachTokenOpensUnderTheKeyThatSealedIt) {
  // The two keys must differ, or either home's key would open both tokens and the test would prove
  // nothing.
  const std::vector<std::uint8_t> keyring_key(32, 0x11);
  const std::vector<std::uint8_t> file_key(32, 0x22);
  const auto folder = base_.path() / "store";
  // No seed runs in this test, so the folder has to be made by hand before files are written to
  // it.
  std::filesystem::create_directory(folder);
  store_.key_secret() = encode_key_record(KeyRecord(5, keyring_key));
  const auto record = encode_key_record(KeyRecord(9, file_key));
  kiln_testing::write_file(folder / "sec-kiln_encryption_key", std::string(record.begin(), record.end()));
  // A fallback key file that other users may read or change is refused, so the mode is narrowed to
  // the owner before any read; otherwise bob's token could fail for that reason alone.
  std::filesystem::permissions(folder / "sec-kiln_encryption_key",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  TokenMap map;
  RemoteIdentity remote;
  remote.remote = "svc://h/r";
  // Each token is sealed with a counter one below that of its key's record, 4 under 5 and 8 under
  // 9, as if the record had moved on after the seal.
  remote.token.push_back(token_for("alice", seal_user_token(keyring_key, 4, "from-the-keyring").value()));
  remote.token.push_back(token_for("bob", seal_user_token(file_key, 8, "from-the-file").value()));
  map.remotes.push_back(remote);
  kiln_testing::write_file(folder / "tokens.toml", serialize_token_map(map).value());

  // The fallback word is not set here, yet bob's token opens: reading tries the key file as well
  // as the secure store, whichever of them new seeds would use.
  for (const auto& [user, expected] :
       {std::pair{"alice", "from-the-keyring"}, std::pair{"bob", "from-the-file"}}) {
    SCOPED_TRACE(user);
    auto read = read_identity_token_blocking("svc://h/r", user);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(read->view(), expected);
  }

  // Without the keyring, alice's key is out of reach, and the error says so.
  store_.read_failure = SecureStoreError::no_storage_access("no D-Bus session bus");
  // The loop above has just opened this token, so the failure also shows that the read goes back
  // to the secure store and does not rely on the key it found before.
  auto unreachable = read_identity_token_blocking("svc://h/r", "alice");
  ASSERT_FALSE(unreachable.has_value());
  // The one key found is the file's, which did not seal this token. The message gives both that
  // count and the secure store's own error, so the reader can see which home was out of reach.
  EXPECT_EQ(unreachable.error().display(),
            "The token of alice for 'svc://h/r' opens under no encryption key this session can reach (1 key "
            "found; the secure store: Couldn't access platform secure storage: no D-Bus session bus)");
}

}  // namespace
}  // namespace kiln_credential
