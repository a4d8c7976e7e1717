#pragma once
// A secure store in memory that fails on demand, for tests of the key logic.
// It keeps the client contract that the platform stores keep
// (secure_store_test.cpp runs the same suite against it): attributes are
// checked as the platforms check them, a secret reads back byte for byte,
// and each target names its own entry, as on Windows.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln_base/utf8.hpp"
#include "kiln_credential/key_record.hpp"
#include "kiln_credential/key_store.hpp"
#include "kiln_credential/secure_store.hpp"

namespace kiln_credential::testing {

class FakeSecureStore final : public SecureStoreClient {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // What is stored, by target; a target mapped to nothing has no entry.
  std::map<std::string, std::optional<Bytes>, std::less<>> secrets;
  std::optional<SecureStoreError> create_failure;
  std::optional<SecureStoreError> read_failure;
  std::optional<SecureStoreError> write_failure;
  int creates = 0;
  int reads = 0;
  int writes = 0;
  // The deadline of every read and write, in call order.
  std::vector<SecureStoreDeadline> deadlines;
  // The attributes of the last entry made.
  std::string target;
  std::string service;
  std::string user;

  // The secret stored under `entry_target`, for a test to read or set.
  std::optional<Bytes>& secret_of(std::string_view entry_target) {
    return secrets[std::string(entry_target)];
  }
  const std::optional<Bytes>& secret_of(std::string_view entry_target) const {
    static const std::optional<Bytes> kNothing;
    const auto found = secrets.find(entry_target);
    return found == secrets.end() ? kNothing : found->second;
  }
  // The secret of the key record's entry.
  std::optional<Bytes>& key_secret() { return secret_of(kKeyName); }
  const std::optional<Bytes>& key_secret() const { return secret_of(kKeyName); }

  std::expected<std::unique_ptr<SecureStoreEntry>, SecureStoreError> create_entry(
      std::string_view entry_target, std::string_view entry_service, std::string_view entry_user) override {
    ++creates;
    target = entry_target;
    service = entry_service;
    user = entry_user;
    if (create_failure) return std::unexpected(*create_failure);
    if (entry_target.empty()) return std::unexpected(SecureStoreError::attribute_invalid("target", "empty"));
    if (!kiln_base::is_valid_utf8(entry_target)) {
      return std::unexpected(SecureStoreError::attribute_invalid("target", "not valid UTF-8"));
    }
    return std::make_unique<Entry>(*this, std::string(entry_target));
  }

 private:
  class Entry final : public SecureStoreEntry {
   public:
    Entry(FakeSecureStore& store, std::string target) : store_(store), target_(std::move(target)) {}

   private:
    std::expected<std::vector<std::uint8_t>, SecureStoreError> read(SecureStoreDeadline deadline) override {
      ++store_.reads;
      store_.deadlines.push_back(deadline);
      if (store_.read_failure) return std::unexpected(*store_.read_failure);
      const auto& secret = store_.secret_of(target_);
      if (!secret) return std::unexpected(SecureStoreError::no_entry());
      return *secret;
    }

    std::expected<void, SecureStoreError> write(std::span<const std::uint8_t> bytes,
                                                SecureStoreDeadline deadline) override {
      ++store_.writes;
      store_.deadlines.push_back(deadline);
      if (store_.write_failure) return std::unexpected(*store_.write_failure);
      store_.secret_of(target_).emplace(bytes.begin(), bytes.end());
      return {};
    }

    FakeSecureStore& store_;
    std::string target_;
  };
};

}  // namespace kiln_credential::testing
