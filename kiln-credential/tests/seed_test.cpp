// The seed operation: the root domain, filing rules and the phases in order.

#include "kiln_credential/seed.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiln_base/runtime.hpp"
#include "kiln_credential/key_record.hpp"
#include "kiln_credential/sealing.hpp"
#include "kiln_testing/async.hpp"
#include "kiln_testing/fixtures.hpp"
#include "support/fake_secure_store.hpp"
#include "key/key_state_testing.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;

using kiln_testing::run;

IdentityToken token_for(std::string user, std::string sealed, std::optional<std::string> refresh = {}) {
  IdentityToken token;
  token.user_id = std::move(user);
  token.token = std::move(sealed);
  token.refresh_token = std::move(refresh);
  return token;
}

TEST(SeedTest, RootDomainOfARemote) {
  struct Case {
    std::string_view remote;
    std::string_view root;
  };
  const Case cases[] = {
      {"https://Auth.EXAMPLE.com:8443/repo", "auth.example.com"},
      {"svc://host/path", "host"},
      {"svc://Host/path", "Host"},
      {"http://10.0.0.1/r", "http://10.0.0.1/r"},
      {"http://[::1]:8080/r", "http://[::1]:8080/r"},
      {"https://bücher.example/r", "xn--bcher-kva.example"},
      {"mailto:someone", "mailto:someone"},
      {"not a url", ""},
      {"/x", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.remote);
    EXPECT_EQ(root_domain_of(row.remote), row.root);
  }
}

TEST(SeedTest, TrimsEveryTrailingSlash) {
  EXPECT_EQ(trim_trailing_slashes("svc://a///"), "svc://a");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes("svc://a/\xc3\xa9"), "svc://a/\xc3\xa9");
}

TEST(SeedTest, FilingReplacesTheFirstSameUserAndKeepsItsRefreshToken) {
  TokenMap map;
  file_identity_token(map, "r1", token_for("a", "T1"));
  file_identity_token(map, "r1", token_for("b", "T2"));
  file_identity_token(map, "r2", token_for("a", "T3"));
  map.remotes[0].token[0].refresh_token = "F1";
  map.remotes.push_back(RemoteIdentity{"r1", {token_for("a", "shadowed")}});

  file_identity_token(map, "r1", token_for("a", "T4", "dropped"));
  ASSERT_EQ(map.remotes.size(), 3u);
  ASSERT_EQ(map.remotes[0].token.size(), 2u);
  EXPECT_EQ(map.remotes[0].token[0].token, "T4");
  EXPECT_EQ(map.remotes[0].token[0].refresh_token, "F1");
  EXPECT_EQ(map.remotes[0].token[1].token, "T2");
  EXPECT_EQ(map.remotes[1].remote, "r2");
  EXPECT_EQ(map.remotes[2].token[0].token, "shadowed");
}

class StoreIdentityTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_key_state_for_testing(&store_); }
  void TearDown() override { reset_key_state_for_testing(nullptr); }

  TokenMap stored_map() const {
    auto map = parse_token_map(kiln_testing::read_file(base_.path() / "tokens.toml"));
    EXPECT_TRUE(map.has_value());
    return map ? *map : TokenMap{};
  }

  std::uint32_t counter_of(const std::string& sealed) const {
    const auto key = decode_key_record(*store_.key_secret()).value();
    return open_user_token(key.key, sealed).value().counter;
  }

  TempDir base_;
  ScopedEnv path_{"KILN_AUTH_PATH", base_.path().string()};
  ScopedEnv choice_{"KILN_AUTH_STORE", std::nullopt};
  testing::FakeSecureStore store_;
};

TEST_F(StoreIdentityTokenTest, SeedsInOneProcessShareTheKeyAndCountOn) {
  ASSERT_TRUE(run(store_identity_token("svc://h/r/", "a", "one", {})).has_value());
  ASSERT_TRUE(run(store_identity_token("svc://h/r", "b", "two", {"d"})).has_value());
  EXPECT_EQ(store_.reads, 2);  // the first load, then the check of the stored counter

  const TokenMap map = stored_map();
  ASSERT_EQ(map.remotes.size(), 1u);
  EXPECT_EQ(map.remotes[0].remote, "svc://h/r");
  ASSERT_EQ(map.remotes[0].token.size(), 2u);
  EXPECT_EQ(counter_of(map.remotes[0].token[0].token), 1u);
  EXPECT_EQ(counter_of(map.remotes[0].token[1].token), 2u);
  EXPECT_EQ(map.remotes[0].token[0].acceptable_root_domains, std::vector<std::string>{"h"});
  EXPECT_EQ(map.remotes[0].token[1].acceptable_root_domains, (std::vector<std::string>{"d", "h"}));
}

// tokens.toml.lock is taken with every other lock, before the key phase: a
// seed that cannot take it changes nothing, the counter included.
TEST_F(StoreIdentityTokenTest, LockFailureOfTheMapChangesNothing) {
  ASSERT_TRUE(run(store_identity_token("svc://h/r", "a", "one", {})).has_value());
  const std::string before = kiln_testing::read_file(base_.path() / "tokens.toml");
  std::filesystem::remove(base_.path() / "tokens.toml.lock");
  std::filesystem::create_directory(base_.path() / "tokens.toml.lock");

  auto failed = run(store_identity_token("svc://h/r", "b", "two", {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().display().starts_with("Failed to lock store file: "));
  EXPECT_EQ(kiln_testing::read_file(base_.path() / "tokens.toml"), before);
  EXPECT_EQ(decode_key_record(*store_.key_secret()).value().counter, 2u);
}

// A long-running process keeps the map it loaded last; a file removed
// between two of its seeds must not come back with the old tokens.
TEST_F(StoreIdentityTokenTest, RemovedTokenMapStartsEmptyAlsoInALongLivedProcess) {
  ASSERT_TRUE(run(store_identity_token("svc://h/r", "a", "one", {})).has_value());
  std::filesystem::remove(base_.path() / "tokens.toml");
  ASSERT_TRUE(run(store_identity_token("svc://h/s", "b", "two", {})).has_value());

  const TokenMap map = stored_map();
  ASSERT_EQ(map.remotes.size(), 1u);
  EXPECT_EQ(map.remotes[0].remote, "svc://h/s");
  ASSERT_EQ(map.remotes[0].token.size(), 1u);
  EXPECT_EQ(map.remotes[0].token[0].user_id, "b");
}

// A key restored from an older copy: its stored counter is behind tokens
// already sealed under it. One seed moves past the highest of them, saves
// that first, and says so; tokens of another key move nothing.
TEST_F(StoreIdentityTokenTest, CounterSkipsPastTokensAlreadySealedUnderTheKey) {
  const std::vector<std::uint8_t> key(32, 0x5A);
  const std::vector<std::uint8_t> other_key(32, 0x6B);
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* sealed_under;
    std::vector<std::uint32_t> counters;  // of the stored tokens
    std::uint32_t expected;               // the counter the new token carries
    bool note;
  };
  const Case cases[] = {
      {"one token at the stored counter", &key, {7}, 8, true},
      {"tokens up to 12", &key, {7, 12, 9}, 13, true},
      {"tokens below the stored counter", &key, {3, 6}, 7, false},
      {"the same counters under another key", &other_key, {7, 12}, 7, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    reset_key_state_for_testing(&store_);
    store_.key_secret() = encode_key_record(KeyRecord(7, key));
    std::string map = "[[remotes]]\nremote = \"svc://h/old\"\n";
    int user = 0;
    for (const std::uint32_t counter : row.counters) {
      map += "\n[[remotes.token]]\nuser_id = \"z" + std::to_string(user++) + "\"\ntoken = \"" +
             seal_user_token(*row.sealed_under, counter, "earlier").value() +
             "\"\nacceptable_root_domains = []\n";
    }
    kiln_testing::write_file(base_.path() / "tokens.toml", map);

    auto seeded = run(store_identity_token_with_notes("svc://h/r", "a", "new", {}));
    ASSERT_TRUE(seeded.has_value()) << seeded.error().display();
    EXPECT_EQ(seeded->counter_skipped.has_value(), row.note);
    if (row.note) {
      EXPECT_NE(seeded->counter_skipped->find("moved on to " + std::to_string(row.expected)),
                std::string::npos)
          << *seeded->counter_skipped;
    }
    const TokenMap stored = stored_map();
    ASSERT_EQ(stored.remotes.size(), 2u);
    EXPECT_EQ(open_user_token(key, stored.remotes[1].token[0].token).value().counter, row.expected);
    EXPECT_EQ(decode_key_record(*store_.key_secret()).value().counter, row.expected + 1);
  }
}

// A map in the writer's layout has its token table changed in its own text;
// the same map edited by hand (a comment on top) is read and written whole.
// With the same key and counter, both seeds leave the same file, the
// writer's for the changed map.
TEST_F(StoreIdentityTokenTest, SeedLeavesTheSameFileWhetherTheMapWasWrittenOrEdited) {
  const std::vector<std::uint8_t> key(32, 0x5A);
  const std::string written =
      "[[remotes]]\nremote = \"svc://h/a\"\n\n[[remotes.token]]\nuser_id = \"u\"\n"
      "token = \"" +
      seal_user_token(key, 3, "earlier").value() +
      "\"\nacceptable_root_domains = []\nrefresh_token = \"F\"\n\n"
      "[[remotes]]\nremote = \"svc://h/b\"\ntoken = []\n";
  const struct {
    std::string_view remote;
    std::string_view user;
  } kSeeds[] = {{"svc://h/a", "u"}, {"svc://h/a", "v"}, {"svc://h/b", "u"}, {"svc://h/c", "u"}};
  for (const auto& seed : kSeeds) {
    SCOPED_TRACE(fmt::format("{} {}", seed.remote, seed.user));
    std::optional<std::string> first;
    for (const std::string& before : {written, "# edited by hand\n" + written}) {
      reset_key_state_for_testing(&store_);
      store_.key_secret() = encode_key_record(KeyRecord(7, key));
      kiln_testing::write_file(base_.path() / "tokens.toml", before);
      ASSERT_TRUE(run(store_identity_token(seed.remote, seed.user, "new", {"d"})).has_value());
      const std::string after = kiln_testing::read_file(base_.path() / "tokens.toml");
      const TokenMap map = stored_map();
      EXPECT_EQ(serialize_token_map(map).value(), after);
      if (first) {
        EXPECT_EQ(after, *first);
      } else {
        first = after;
      }
    }
  }
}

// A remote that is no URL has no root domain: nothing empty is filed, and
// the caller's domains go in as given.
TEST_F(StoreIdentityTokenTest, RemoteThatIsNoUrlAddsNoRootDomain) {
  ASSERT_TRUE(run(store_identity_token("auth.example.com/r", "a", "one", {})).has_value());
  ASSERT_TRUE(run(store_identity_token("auth.example.com/s", "a", "two", {"d1", "d2"})).has_value());
  const TokenMap map = stored_map();
  ASSERT_EQ(map.remotes.size(), 2u);
  EXPECT_EQ(map.remotes[0].token[0].acceptable_root_domains, std::vector<std::string>{});
  EXPECT_EQ(map.remotes[1].token[0].acceptable_root_domains, (std::vector<std::string>{"d1", "d2"}));
}

}  // namespace
}  // namespace kiln_credential
