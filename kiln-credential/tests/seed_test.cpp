// The seed operation: the root domain, filing rules and the phases in order.

#include "kiln_credential/seed.hpp"

#include <gtest/gtest.h>

#include "kiln_base/runtime.hpp"
#include "kiln_credential/key_record.hpp"
#include "kiln_credential/sealing.hpp"
#include "kiln_testing/async.hpp"
#include "kiln_testing/fixtures.hpp"
#include "support/fake_secure_store.hpp"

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
    const auto key = decode_key_record(*store_.secret).value();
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

TEST_F(StoreIdentityTokenTest, LockFailureInTheMapPhaseLeavesTheMapButAdvancesTheCounter) {
  ASSERT_TRUE(run(store_identity_token("svc://h/r", "a", "one", {})).has_value());
  const std::string before = kiln_testing::read_file(base_.path() / "tokens.toml");
  std::filesystem::remove(base_.path() / "tokens.toml.lock");
  std::filesystem::create_directory(base_.path() / "tokens.toml.lock");

  auto failed = run(store_identity_token("svc://h/r", "b", "two", {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().display().starts_with("Failed to lock store file: "));
  EXPECT_EQ(kiln_testing::read_file(base_.path() / "tokens.toml"), before);
  EXPECT_EQ(decode_key_record(*store_.secret).value().counter, 3u);
}

}  // namespace
}  // namespace kiln_credential
