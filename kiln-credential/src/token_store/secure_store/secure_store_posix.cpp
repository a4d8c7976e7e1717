// The secure-store client for Linux and other POSIX desktops: the freedesktop
// Secret Service on the D-Bus session bus, reached through libsecret.
// Implements kiln_credential/secure_store.hpp; the shared error texts are in
// secure_store.cpp, the loaded libsecret functions in secret_api_posix.hpp,
// and one bounded exchange with the service in
// secret_conversation_posix.hpp.
//
// An entry is one Secret Service item carrying the attributes `target`,
// `service` and `user`; the secret is binary data. Each read or write is one
// conversation on the calling thread. Each entry keeps the object path of the
// item it last read or replaced, for its next write to try first.

#include "kiln_credential/secure_store.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kiln_base/utf8.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "secure_store/secret_api_posix.hpp"
#include "secure_store/secret_conversation_posix.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

using secret_service::Conversation;
using secret_service::EntryAttributes;
using secret_service::ErrorFree;
using secret_service::ErrorPtr;
using secret_service::reachable_api;

class SecretServiceEntry final : public SecureStoreEntry {
 public:
  explicit SecretServiceEntry(EntryAttributes attributes)
      : attributes_(std::move(attributes)),
        label_(fmt::format("{} ({})", attributes_.target, attributes_.service)) {}

 private:
  std::expected<std::vector<std::uint8_t>, SecureStoreError> read(SecureStoreDeadline deadline) override {
    const auto api = reachable_api();
    if (!api) return std::unexpected(api.error());
    Conversation conversation(**api, deadline);
    known_path_.reset();
    auto item = conversation.find_item(attributes_);
    if (!item) return pass_up(item);
    if (!*item) return std::unexpected(SecureStoreError::no_entry());
    auto secret = conversation.read_secret(**item);
    if (secret) known_path_ = std::move(**item);
    return secret;
  }

  std::expected<void, SecureStoreError> write(std::span<const std::uint8_t> secret,
                                              SecureStoreDeadline deadline) override {
    const auto api = reachable_api();
    if (!api) return std::unexpected(api.error());
    Conversation conversation(**api, deadline);
    // The item just read is most likely still there: try it first, and search
    // again only when the service refuses (the item was removed or its
    // collection locked since).
    if (auto known = std::exchange(known_path_, std::nullopt)) {
      if (auto connected = conversation.connect(); !connected) {
        return pass_up(connected);
      }
      ErrorPtr refusal(nullptr, ErrorFree{*api});
      auto set = conversation.set_secret_at(*known, secret, refusal);
      if (!set) return pass_up(set);
      if (*set) {
        known_path_ = std::move(*known);
        return {};
      }
    }
    auto item = conversation.find_item(attributes_);
    if (!item) return pass_up(item);
    // Replace the secret where the item lives, which need not be the default
    // collection; a new item would leave two matching ones behind.
    if (*item) {
      auto replaced = conversation.replace_secret(**item, secret);
      if (replaced) known_path_ = std::move(**item);
      return replaced;
    }
    return conversation.create_item(attributes_, label_, secret);
  }

 private:
  EntryAttributes attributes_;
  std::string label_;
  // The object path of the item that the last successful read or replace
  // found, for the next write to try first.
  std::optional<std::string> known_path_;
};

// D-Bus carries attributes as UTF-8 strings, which cannot hold a zero
// character.
std::optional<SecureStoreError> check_attribute(std::string_view name, std::string_view value) {
  if (!kiln_base::is_valid_utf8(value)) {
    return SecureStoreError::attribute_invalid(std::string(name), "not valid UTF-8");
  }
  if (value.find('\0') != std::string_view::npos) {
    return SecureStoreError::attribute_invalid(std::string(name), "contains a NUL character");
  }
  return std::nullopt;
}

class SecretServiceClient final : public SecureStoreClient {
 public:
  std::expected<std::unique_ptr<SecureStoreEntry>, SecureStoreError> create_entry(
      std::string_view target, std::string_view service, std::string_view user) override {
    if (target.empty()) return std::unexpected(SecureStoreError::attribute_invalid("target", "empty"));
    for (const auto& [name, value] :
         {std::pair{"target", target}, std::pair{"service", service}, std::pair{"user", user}}) {
      if (auto invalid = check_attribute(name, value)) return std::unexpected(std::move(*invalid));
    }
    return std::make_unique<SecretServiceEntry>(
        EntryAttributes{std::string(target), std::string(service), std::string(user)});
  }
};

}  // namespace

SecureStoreClient& platform_secure_store_client() {
  static auto* const client = new SecretServiceClient();
  return *client;
}

}  // namespace kiln_credential
