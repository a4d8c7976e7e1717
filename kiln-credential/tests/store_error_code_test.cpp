// The store error's code: set where the failure arises, kept through the
// wraps on its way up, and invisible in every text.

#include "kiln_credential/store_error.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "kiln_credential/token_map.hpp"
#include "kiln_error_set/error.hpp"
#include "kiln_error_set/io_error.hpp"
#include "kiln_testing/fixtures.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;

// Drives load_token_map against a temporary store named by KILN_AUTH_PATH, then builds
// TokenStoreError values by hand and compares their codes with their rendered texts. The first
// test takes one store through a fixed order of states: no map, a folder in the map's place, then
// three files with bad content. The second touches no files and checks that a code set with
// with_code reaches the outer error while display() and debug() reveal nothing of it.
TEST(StoreErrorCodeTest, AMissingTokenMapIsNotFoundAndAnUnreadableOneIsNot) {
  TempDir store;
  ScopedEnv env("KILN_AUTH_PATH", store.path().string());

  auto missing = load_token_map();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), StoreErrorCode::kNotFound);
  EXPECT_TRUE(is_missing_token_map(missing.error()));

  // A map that is there but is no regular file is not missing: POSIX finds
  // a folder and refuses it, Windows is refused opening it.
  std::filesystem::create_directories(store / "tokens.toml");
  auto directory = load_token_map();
  ASSERT_FALSE(directory.has_value());
  EXPECT_TRUE(directory.error().code() == StoreErrorCode::kFileRefused ||
              directory.error().code() == StoreErrorCode::kIo)
      << code_name(directory.error().code());
  EXPECT_FALSE(is_missing_token_map(directory.error()));
  // The folder has to go first, or write_file below could not put a regular file under the same
  // name.
  std::filesystem::remove(store / "tokens.toml");

  struct Case {
    std::string_view content;
    StoreErrorCode code;
  };
  // The contents fail for different reasons: an array left open is a syntax error, the integer is
  // well-formed TOML of the wrong type, and the byte 0xff never occurs in UTF-8, not even inside a
  // comment.
  for (const Case& c : {Case{"remotes = [", StoreErrorCode::kMapUnreadable},
                        Case{"remotes = 3\n", StoreErrorCode::kMapUnreadable},
                        Case{"remotes = [] # \xff\n", StoreErrorCode::kMapUnreadable}}) {
    kiln_testing::write_file(store / "tokens.toml", c.content);
    auto unreadable = load_token_map();
    ASSERT_FALSE(unreadable.has_value()) << c.content;
    EXPECT_EQ(unreadable.error().code(), c.code) << c.content;
  }
}

TEST(StoreErrorCodeTest, TheCodeChangesNoTextAndSurvivesAnotherWrap) {
  const TokenStoreError plain =
      TokenStoreError::wrap(kiln_error_set::StringError("gone"), "Failed to load token map");
  EXPECT_EQ(plain.code(), StoreErrorCode::kUnspecified);
  TokenStoreError coded =
      TokenStoreError::wrap(kiln_error_set::StringError("gone"), "Failed to load token map")
          .with_code(StoreErrorCode::kKeyringLocked);
  EXPECT_EQ(coded.display(), plain.display());
  EXPECT_EQ(coded.debug().find("Keyring"), std::string::npos);

  // The move empties `coded`, so its texts are checked before this line. The new context goes in
  // front of the old text, while the code comes from the inner error.
  const TokenStoreError wrapped = TokenStoreError::wrap(std::move(coded), "Failed to seed");
  EXPECT_EQ(wrapped.code(), StoreErrorCode::kKeyringLocked);
  EXPECT_EQ(wrapped.display(), "Failed to seed: Failed to load token map: gone");

  // No with_code here: wrapping an IoError is enough to yield kIo, whereas the StringError above
  // stays kUnspecified.
  EXPECT_EQ(TokenStoreError::wrap(kiln_error_set::IoError::other("disk on fire"), "Failed").code(),
            StoreErrorCode::kIo);
  EXPECT_EQ(TokenStoreError::not_found().code(), StoreErrorCode::kNotFound);
  EXPECT_EQ(code_name(StoreErrorCode::kKeyringUnreachable), "KeyringUnreachable");
}

}  // namespace
}  // namespace kiln_credential
