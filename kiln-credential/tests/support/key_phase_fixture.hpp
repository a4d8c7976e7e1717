#pragma once
// The fixture of the key tests: a fresh store directory, no store choice in
// the environment, and a fake secure store in place of the system's.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "kiln_credential/key_record.hpp"
#include "kiln_credential/sealing_key.hpp"
#include "key/key_phase.hpp"
#include "kiln_testing/async.hpp"
#include "kiln_testing/fixtures.hpp"
#include "fake_secure_store.hpp"
#include "key/key_state_testing.hpp"

namespace kiln_credential::testing {

using kiln_testing::run;
using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;

class KeyPhaseTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_key_state_for_testing(&store_); }
  void TearDown() override { reset_key_state_for_testing(nullptr); }

  std::filesystem::path key_file() const { return base_.path() / "sec-kiln_encryption_key"; }
  std::filesystem::path token_map() const { return base_.path() / "tokens.toml"; }

  // Writes the fallback key file as the store does: private to its owner.
  void write_key_file(std::span<const std::uint8_t> bytes) const {
    kiln_testing::write_file(key_file(), std::string(bytes.begin(), bytes.end()));
    std::filesystem::permissions(key_file(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  SealingKey reserve() {
    auto reserved = run(reserve_sealing_key());
    EXPECT_TRUE(reserved.has_value()) << (reserved ? "" : reserved.error().display());
    return reserved ? std::move(*reserved) : SealingKey();
  }

  TempDir base_;
  ScopedEnv path_{"KILN_AUTH_PATH", base_.path().string()};
  ScopedEnv store_choice_{"KILN_AUTH_STORE", std::nullopt};
  FakeSecureStore store_;
};

}  // namespace kiln_credential::testing
