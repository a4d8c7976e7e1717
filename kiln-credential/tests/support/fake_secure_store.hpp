#pragma once
// A secure store in memory that fails on demand, for tests of the key logic.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiln_credential/secure_store.hpp"

namespace kiln_credential::testing {

class FakeSecureStore final : public SecureStoreClient {
 public:
  std::optional<std::vector<std::uint8_t>> secret;
  std::optional<SecureStoreError> create_failure;
  std::optional<SecureStoreError> read_failure;
  std::optional<SecureStoreError> write_failure;
  int creates = 0;
  int reads = 0;
  int writes = 0;
  std::string target;
  std::string service;
  std::string user;

  std::expected<std::unique_ptr<SecureStoreEntry>, SecureStoreError> create_entry(
      std::string_view entry_target, std::string_view entry_service,
      std::string_view entry_user) override {
    ++creates;
    target = entry_target;
    service = entry_service;
    user = entry_user;
    if (create_failure) return std::unexpected(*create_failure);
    return std::make_unique<Entry>(*this);
  }

 private:
  class Entry final : public SecureStoreEntry {
   public:
    explicit Entry(FakeSecureStore& store) : store_(store) {}

    std::expected<std::vector<std::uint8_t>, SecureStoreError> get_secret() override {
      ++store_.reads;
      if (store_.read_failure) return std::unexpected(*store_.read_failure);
      if (!store_.secret) return std::unexpected(SecureStoreError::no_entry());
      return *store_.secret;
    }

    std::expected<void, SecureStoreError> set_secret(std::span<const std::uint8_t> bytes) override {
      ++store_.writes;
      if (store_.write_failure) return std::unexpected(*store_.write_failure);
      store_.secret.emplace(bytes.begin(), bytes.end());
      return {};
    }

   private:
    FakeSecureStore& store_;
  };
};

}  // namespace kiln_credential::testing
