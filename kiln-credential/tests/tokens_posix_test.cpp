// The store's look at itself reports permissions others could use: a folder
// or a tokens.toml that someone besides the user may change. Status says so
// and changes nothing; listing and reading go on.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kiln_credential/tokens.hpp"
#include "kiln_testing/fixtures.hpp"
#include "key/key_state_testing.hpp"
#include "support/fake_secure_store.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;
namespace fs = std::filesystem;

class TokensPosixTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_key_state_for_testing(&keyring_); }
  void TearDown() override { reset_key_state_for_testing(nullptr); }

  TempDir base_;
  ScopedEnv path_{"KILN_AUTH_PATH", (base_.path() / "store").string()};
  ScopedEnv choice_{"KILN_AUTH_STORE", std::nullopt};
  testing::FakeSecureStore keyring_;
};

TEST_F(TokensPosixTest, StatusNamesWhatOthersMayChangeAndHowToMendIt) {
  const fs::path folder = base_.path() / "store";
  struct Case {
    const char* name;
    fs::path path;
    fs::perms added;
    std::string mentioned;
  };
  const Case cases[] = {
      {"folder others may write", folder, fs::perms::others_write, "chmod 700 \"" + folder.string() + "\""},
      {"map its group may write", folder / "tokens.toml", fs::perms::group_write,
       "chmod 600 \"" + (folder / "tokens.toml").string() + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    keyring_.secrets.clear();
    reset_key_state_for_testing(&keyring_);
    ASSERT_TRUE(seed_identity_token_blocking("svc://h/r", "alice", "t", {}).has_value());
    fs::permissions(c.path, c.added, fs::perm_options::add);
    const auto mode = fs::status(c.path).permissions();

    reset_key_state_for_testing(&keyring_);
    auto status = store_status_blocking();
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(status->tokens_opening, 1u);
    EXPECT_FALSE(status->all_well());
    ASSERT_EQ(status->problems.size(), 1u);
    EXPECT_NE(status->problems[0].find(c.mentioned), std::string::npos) << status->problems[0];
    EXPECT_EQ(fs::status(c.path).permissions(), mode);
  }
}

// A file where the store's folder or a folder above it belongs: no store can
// ever be there, which no reader may call "nothing stored".
TEST_F(TokensPosixTest, AFileWhereTheFolderBelongsIsNoEmptyStore) {
  kiln_testing::write_file(base_.path() / "file", "x");
  for (const fs::path& store : {base_.path() / "file", base_.path() / "file" / "store"}) {
    SCOPED_TRACE(store.string());
    ScopedEnv path("KILN_AUTH_PATH", store.string());
    auto listing = list_identity_tokens_blocking();
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error().code(), StoreErrorCode::kIo);
    EXPECT_NE(listing.error().display().find("\"" + (base_.path() / "file").string() + "\""),
              std::string::npos)
        << listing.error().display();
    auto read = read_identity_token_blocking("svc://h/r", "alice");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code(), StoreErrorCode::kIo);
    auto removed = remove_identity_token_blocking("svc://h/r", "alice");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().code(), StoreErrorCode::kIo);
    auto status = store_status_blocking();
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_FALSE(status->folder_exists);
    ASSERT_EQ(status->problems.size(), 1u);
    EXPECT_EQ(status->problems[0], listing.error().display());
  }
  EXPECT_EQ(kiln_testing::read_file(base_.path() / "file"), "x");
}

// A store folder others may write is read from by nobody: whoever can write
// it may have moved sealed tokens between remotes.
TEST_F(TokensPosixTest, NothingIsReadFromAFolderOthersMayWrite) {
  ASSERT_TRUE(seed_identity_token_blocking("svc://h/r", "alice", "t", {}).has_value());
  fs::permissions(base_.path() / "store", fs::perms::others_write, fs::perm_options::add);
  reset_key_state_for_testing(&keyring_);
  auto read = read_identity_token_blocking("svc://h/r", "alice");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code(), StoreErrorCode::kFileRefused);
  auto listing = list_identity_tokens_blocking();
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().code(), StoreErrorCode::kFileRefused);
}

}  // namespace
}  // namespace kiln_credential
