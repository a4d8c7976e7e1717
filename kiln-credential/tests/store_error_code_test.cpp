// The store error's typed code: set where the store decides on it (a
// missing tokens.toml), invisible in every text, and not carried over when
// the error is wrapped again.

#include "kiln_credential/store_error.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "kiln_credential/token_map.hpp"
#include "kiln_error_set/error.hpp"
#include "kiln_testing/fixtures.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;

TEST(StoreErrorCodeTest, OnlyAMissingTokenMapCarriesItsCode) {
  TempDir store;
  ScopedEnv env("KILN_AUTH_PATH", store.path().string());

  auto missing = load_token_map();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), StoreErrorCode::kTokenMapMissing);
  EXPECT_TRUE(is_missing_token_map(missing.error()));

  // A map that is there but unreadable as one is no missing map.
  std::filesystem::create_directories(store / "tokens.toml");
  auto directory = load_token_map();
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().code(), StoreErrorCode::kUnspecified);
  EXPECT_FALSE(is_missing_token_map(directory.error()));
}

TEST(StoreErrorCodeTest, TheCodeChangesNoTextAndIsDroppedByAnotherWrap) {
  const TokenStoreError plain =
      TokenStoreError::wrap(kiln_error_set::StringError("gone"), "Failed to load token map");
  TokenStoreError coded =
      TokenStoreError::wrap(kiln_error_set::StringError("gone"), "Failed to load token map")
          .with_code(StoreErrorCode::kTokenMapMissing);
  EXPECT_EQ(coded.display(), plain.display());
  EXPECT_EQ(coded.display(), "Failed to load token map: gone");

  const TokenStoreError wrapped = TokenStoreError::wrap(std::move(coded), "Failed to seed");
  EXPECT_EQ(wrapped.code(), StoreErrorCode::kUnspecified);
  EXPECT_FALSE(is_missing_token_map(wrapped));
}

}  // namespace
}  // namespace kiln_credential
