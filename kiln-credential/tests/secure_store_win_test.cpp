// The Credential Manager client beyond the contract that every client keeps
// (secure_store_test.cpp): entries are generic credentials found by their
// target alone, with the system's limits on the target and user names and
// on the blob, and a blob may be empty. Skipped on other platforms, whose
// client has its own tests.
//
// The tests that write use one fixed target, so that a run on a developer's
// machine leaves at most that one credential behind; the test run under Wine
// uses a throw-away profile.

#include "kiln_credential/secure_store.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiln_credential {
namespace {

using Kind = SecureStoreError::Kind;
using Bytes = std::vector<std::uint8_t>;

constexpr bool kOnWindows = std::filesystem::path::preferred_separator == '\\';
constexpr std::string_view kTestTarget = "kiln_test_secure_store";
constexpr std::string_view kService = "com.brightmoor.kiln-test";

class SecureStoreWindowsOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kOnWindows) GTEST_SKIP() << "Credential Manager exists on Windows only";
  }

  static std::unique_ptr<SecureStoreEntry> entry(std::string_view target, std::string_view user) {
    auto made = platform_secure_store_client().create_entry(target, kService, user);
    EXPECT_TRUE(made.has_value()) << made.error().display();
    return made ? std::move(*made) : nullptr;
  }
};

TEST_F(SecureStoreWindowsOnlyTest, CreateEntryEnforcesTheCredentialLimits) {
  struct Row {
    const char* name;
    std::string target;
    std::string user;
    std::optional<std::string_view> display;  // nothing: accepted
  };
  // Limits count UTF-16 code units: U+1D11E takes two.
  std::string clefs;
  for (int i = 0; i < 257; ++i) clefs += "\xf0\x9d\x84\x9e";
  const Row rows[] = {
      {"longest target", std::string(32767, 't'), "identity", std::nullopt},
      {"target one too long", std::string(32768, 't'), "identity",
       "Attribute 'target' is longer than platform limit of 32767 chars"},
      {"longest user", "kiln_encryption_key", std::string(513, 'u'), std::nullopt},
      {"user one too long", "kiln_encryption_key", std::string(514, 'u'),
       "Attribute 'user' is longer than platform limit of 513 chars"},
      {"user of 514 code units in 257 characters", "kiln_encryption_key", clefs,
       "Attribute 'user' is longer than platform limit of 513 chars"},
      {"empty user", "kiln_encryption_key", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = platform_secure_store_client().create_entry(row.target, kService, row.user);
    if (!row.display) {
      EXPECT_TRUE(made.has_value()) << made.error().display();
      continue;
    }
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().display(), *row.display);
  }
}

TEST_F(SecureStoreWindowsOnlyTest, AnEmptySecretIsStoredAndReadBack) {
  auto stored = entry(kTestTarget, "identity");
  ASSERT_NE(stored, nullptr);
  ASSERT_TRUE(stored->set_secret(Bytes{1, 2, 3}).has_value());
  ASSERT_TRUE(stored->set_secret(Bytes()).has_value());
  // A separate handle reads what the first one wrote: nothing is cached.
  auto reread = entry(kTestTarget, "identity")->get_secret();
  ASSERT_TRUE(reread.has_value()) << reread.error().display();
  EXPECT_TRUE(reread->empty()) << "the stored bytes differ from those written";
}

TEST_F(SecureStoreWindowsOnlyTest, TheTargetAloneNamesTheCredential) {
  // The service is not part of a credential and the user is its user name,
  // so handles that differ only in those reach the same secret.
  ASSERT_TRUE(entry(kTestTarget, "identity")->set_secret(Bytes{1, 2, 3}).has_value());
  auto other = platform_secure_store_client().create_entry(kTestTarget, "another.service", "someone");
  ASSERT_TRUE(other.has_value());
  auto secret = (*other)->get_secret();
  ASSERT_TRUE(secret.has_value()) << secret.error().display();
  EXPECT_TRUE(*secret == (Bytes{1, 2, 3}));
}

TEST_F(SecureStoreWindowsOnlyTest, BlobBeyondTheSystemLimitIsAPlatformFailure) {
  auto stored = entry(kTestTarget, "identity");
  ASSERT_NE(stored, nullptr);
  ASSERT_TRUE(stored->set_secret(Bytes{1, 2, 3}).has_value());
  // Credential Manager keeps at most 5 * 512 bytes in a credential's blob.
  auto refused = stored->set_secret(Bytes(2561, 0xAB));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::kPlatformFailure);
  EXPECT_EQ(refused.error().display(), "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER");
  // The refused write changed nothing.
  auto kept = stored->get_secret();
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(*kept == (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace kiln_credential
