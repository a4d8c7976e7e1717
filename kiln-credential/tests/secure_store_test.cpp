// The secure-store client through its public header: the texts of its
// errors, and the contract every client keeps, written once and run against
// each of them:
// - the platform's client: the Secret Service on Linux (inside the private
//   keyring session of scripts/with-keyring.sh; skipped outside it) and
//   Credential Manager on Windows (under Wine in the cross build);
// - the test double that the key logic's tests use (FakeSecureStore), so
//   that those tests stand on a store that behaves like the real ones.
// What only one platform can show (a locked collection, a service that does
// not answer, the system's limits on attributes and secrets) is in
// secure_store_posix_test.cpp and secure_store_win_test.cpp.

#include "kiln_credential/secure_store.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_testing/platform_secure_store.hpp"
#include "support/fake_secure_store.hpp"
#include "support/same_secret.hpp"

namespace kiln_credential {
namespace {

using Kind = SecureStoreError::Kind;
using Bytes = std::vector<std::uint8_t>;
using testing::same_secret;

constexpr std::string_view kTestService = "com.brightmoor.kiln-test";

TEST(SecureStoreErrorTest, EveryKindDisplaysAndRendersItsFields) {
  struct Row {
    const char* name;
    SecureStoreError error;
    Kind kind;
    std::string_view display;
    std::string_view debug;
  };
  const Row rows[] = {
      {"no entry", SecureStoreError::no_entry(), Kind::kNoEntry, "No matching entry found in secure storage",
       "NoEntry"},
      {"no storage access", SecureStoreError::no_storage_access("Could not connect: Connection refused"),
       Kind::kNoStorageAccess,
       "Couldn't access platform secure storage: Could not connect: Connection refused",
       R"(NoStorageAccess("Could not connect: Connection refused"))"},
      {"platform failure", SecureStoreError::platform_failure("Windows ERROR_INVALID_FLAGS"),
       Kind::kPlatformFailure, "Platform secure storage failure: Windows ERROR_INVALID_FLAGS",
       R"(PlatformFailure("Windows ERROR_INVALID_FLAGS"))"},
      {"attribute too long", SecureStoreError::attribute_too_long("target", 32767), Kind::kAttributeTooLong,
       "Attribute 'target' is longer than platform limit of 32767 chars",
       R"(AttributeTooLong { attribute: "target", limit: 32767 })"},
      {"attribute invalid", SecureStoreError::attribute_invalid("user", "contains a NUL character"),
       Kind::kAttributeInvalid, "Attribute user is invalid: contains a NUL character",
       R"(AttributeInvalid { attribute: "user", reason: "contains a NUL character" })"},
      {"bad encoding", SecureStoreError::bad_encoding(), Kind::kBadEncoding, "Data is not UTF-8 encoded",
       "BadEncoding"},
      {"ambiguous", SecureStoreError::ambiguous({"/collection/login/1", "/collection/other/7"}),
       Kind::kAmbiguous,
       R"(Entry is matched by 2 credentials: ["/collection/login/1", "/collection/other/7"])",
       R"(Ambiguous { credentials: ["/collection/login/1", "/collection/other/7"] })"},
      // Platform texts are quoted and escaped in the rendering, kept as they
      // are in the display.
      {"platform text with quotes", SecureStoreError::platform_failure("name \"x\"\n"),
       Kind::kPlatformFailure, "Platform secure storage failure: name \"x\"\n",
       R"(PlatformFailure("name \"x\"\n"))"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(row.error.debug(), row.debug);
    EXPECT_EQ(row.error.source(), nullptr);
  }
}

TEST(SecureStoreErrorTest, PlatformTextIsKeptOnlyByTheKindsThatCarryIt) {
  EXPECT_EQ(SecureStoreError::no_storage_access("gone").platform_text(), "gone");
  EXPECT_EQ(SecureStoreError::platform_failure("broken").platform_text(), "broken");
  EXPECT_EQ(SecureStoreError::no_entry().platform_text(), "");
}

// ---------------------------------------------------------------------------
// The client contract.

// One client under test: how to reach it, and how to remove what a test
// stored in it.
struct StoreUnderTest {
  std::string name;
  // Empty when the client can be used here; otherwise why not.
  std::function<std::string()> unavailable;
  // Made once per test.
  std::function<std::unique_ptr<SecureStoreClient>()> make;
  // Removes the secrets stored under a target in `client`.
  std::function<void(SecureStoreClient& client, std::string_view target)> remove;
};

// Names the client in test listings and failures.
void PrintTo(const StoreUnderTest& store, std::ostream* out) { *out << store.name; }

// The process-wide platform client behind an owning handle the suite can drop.
class PlatformClient final : public SecureStoreClient {
 public:
  std::expected<std::unique_ptr<SecureStoreEntry>, SecureStoreError> create_entry(
      std::string_view target, std::string_view service, std::string_view user) override {
    return platform_secure_store_client().create_entry(target, service, user);
  }
};

const StoreUnderTest kStores[] = {
    {std::string(kiln_testing::kPlatformSecureStoreName), kiln_testing::platform_secure_store_unavailable,
     [] { return std::make_unique<PlatformClient>(); },
     [](SecureStoreClient&, std::string_view target) {
       kiln_testing::remove_platform_secret(target, kTestService);
     }},
    {"TestDouble", [] { return std::string(); }, [] { return std::make_unique<testing::FakeSecureStore>(); },
     [](SecureStoreClient& client, std::string_view target) {
       static_cast<testing::FakeSecureStore&>(client).secrets.erase(std::string(target));
     }},
};

class SecureStoreContractTest : public ::testing::TestWithParam<StoreUnderTest> {
 protected:
  void SetUp() override {
    if (const std::string why = GetParam().unavailable(); !why.empty()) GTEST_SKIP() << why;
    client_ = GetParam().make();
  }

  // Removes every secret the test stored, whatever the outcome.
  void TearDown() override {
    for (const auto& target : targets_) GetParam().remove(*client_, target);
  }

  // A target that no other test or run uses, removed at the end of the test.
  std::string new_target(std::string_view purpose) {
    std::random_device seed;
    targets_.push_back("kiln_test_" + std::string(purpose) + "_" + std::to_string(seed()) +
                       std::to_string(seed()));
    return targets_.back();
  }

  std::unique_ptr<SecureStoreEntry> entry(std::string_view target, std::string_view user = "identity") {
    auto made = client_->create_entry(target, kTestService, user);
    EXPECT_TRUE(made.has_value()) << made.error().display();
    return made ? std::move(*made) : nullptr;
  }

  std::unique_ptr<SecureStoreClient> client_;
  std::vector<std::string> targets_;
};

TEST_P(SecureStoreContractTest, NothingStoredIsNoEntry) {
  auto absent = entry(new_target("absent"));
  ASSERT_NE(absent, nullptr);
  const auto read = absent->get_secret();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), Kind::kNoEntry) << read.error().display();
  EXPECT_EQ(read.error().display(), "No matching entry found in secure storage");
}

TEST_P(SecureStoreContractTest, SecretRoundTripsByteForByteThroughAnotherHandle) {
  Bytes every_byte(256);
  for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<std::uint8_t>(i);
  Bytes key_record{0x02, 0x00, 0x00, 0x00};
  key_record.resize(36, 0x00);
  key_record[20] = 0xff;
  const struct {
    const char* name;
    Bytes secret;
  } rows[] = {
      {"key record with zero bytes", key_record},
      {"every byte value", every_byte},
      {"a single zero byte", Bytes{0x00}},
      {"invalid UTF-8", Bytes{0xc3, 0x28, 0xff, 0xfe}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string target = new_target("roundtrip");
    auto writer = entry(target);
    ASSERT_NE(writer, nullptr);
    const auto written = writer->set_secret(row.secret);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_TRUE(same_secret(writer->get_secret(), row.secret));
    // A second handle, as another process would make, reads the same bytes:
    // nothing is cached in the handle.
    auto reader = entry(target);
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(same_secret(reader->get_secret(), row.secret));
  }
}

TEST_P(SecureStoreContractTest, WritingAgainReplacesTheSecret) {
  const std::string target = new_target("overwrite");
  auto stored = entry(target);
  ASSERT_NE(stored, nullptr);
  const Bytes first{1, 0, 0, 0, 0xaa, 0xbb};
  const Bytes second{2, 0, 0, 0, 0xcc};
  ASSERT_TRUE(stored->set_secret(first).has_value());
  ASSERT_TRUE(stored->set_secret(second).has_value());
  // On the Secret Service a second item would make the read ambiguous, so
  // this also shows that the entry was updated rather than added.
  EXPECT_TRUE(same_secret(stored->get_secret(), second));
  auto reader = entry(target);
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(same_secret(reader->get_secret(), second));
}

TEST_P(SecureStoreContractTest, EntriesWithDifferentTargetsKeepTheirOwnSecrets) {
  const std::string targets[] = {new_target("mix"), new_target("mix")};
  const Bytes secrets[] = {Bytes{1, 1, 1}, Bytes{2, 2}};
  for (int i = 0; i < 2; ++i) {
    auto written = entry(targets[i]);
    ASSERT_NE(written, nullptr);
    ASSERT_TRUE(written->set_secret(secrets[i]).has_value());
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto read = entry(targets[i]);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(same_secret(read->get_secret(), secrets[i]));
  }
}

TEST_P(SecureStoreContractTest, CreateEntryRejectsATargetTheStoreCannotCarry) {
  const struct {
    const char* name;
    std::string_view target;
    std::string_view display;
  } rows[] = {
      {"empty target", "", "Attribute target is invalid: empty"},
      {"target not UTF-8", "key\xff", "Attribute target is invalid: not valid UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = client_->create_entry(row.target, kTestService, "identity");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), Kind::kAttributeInvalid);
    EXPECT_EQ(made.error().display(), row.display);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryClient, SecureStoreContractTest, ::testing::ValuesIn(kStores),
                         [](const ::testing::TestParamInfo<StoreUnderTest>& store) {
                           return store.param.name;
                         });

}  // namespace
}  // namespace kiln_credential
