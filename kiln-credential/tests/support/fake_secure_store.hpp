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
  // The deadline of every read and write, in call order.
  std::vector<SecureStoreDeadline> deadlines;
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

   private:
    std::expected<std::vector<std::uint8_t>, SecureStoreError> read(
        SecureStoreDeadline deadline) override {
      ++store_.reads;
      store_.deadlines.push_back(deadline);
      if (store_.read_failure) return std::unexpected(*store_.read_failure);
      if (!store_.secret) return std::unexpected(SecureStoreError::no_entry());
      return *store_.secret;
    }

    std::expected<void, SecureStoreError> write(std::span<const std::uint8_t> bytes,
                                                SecureStoreDeadline deadline) override {
      ++store_.writes;
      store_.deadlines.push_back(deadline);
      if (store_.write_failure) return std::unexpected(*store_.write_failure);
      store_.secret.emplace(bytes.begin(), bytes.end());
      return {};
    }

    FakeSecureStore& store_;
  };
};

}  // namespace kiln_credential::testing
