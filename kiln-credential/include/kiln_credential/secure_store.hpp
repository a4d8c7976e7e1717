#pragma once
// The credential-store client: one named secret in the operating system's
// per-user secure store, and the errors of that store.
//
// The client makes entry handles; a handle reads and writes the one secret it
// names, as raw bytes. Making a handle only checks the attributes and touches
// no storage, so it cannot tell whether the secure store is reachable; the
// first read or write does.
//
//   auto& client = platform_secure_store_client();
//   auto entry = client.create_entry("kiln_encryption_key", "com.brightmoor.zel", "identity");
//   if (!entry) return ...;                        // a SecureStoreError
//   auto written = (*entry)->set_secret(record);   // creates or replaces the secret
//   auto secret = (*entry)->get_secret();          // the same bytes, or NoEntry
//
// Platforms:
// - Linux and other POSIX systems: the freedesktop Secret Service on the
//   session bus (gnome-keyring, KWallet and the like), reached through
//   libsecret, which is loaded on the first read or write and not before
//   (secure_store_posix.cpp). The entry is one item carrying the attributes
//   `target`, `service` and `user`; the secret is stored as binary data.
// - Windows: Windows Credential Manager, one generic credential named by the
//   target (secure_store_win.cpp).
//
// Every read and write blocks the calling thread until it is done or until a
// deadline passes (by default `kSecureStoreTimeLimit` from the call): a secure
// store that does not answer in time counts as unreachable. A caller that
// makes several calls for one task gives them one deadline, so that a store
// which has stopped answering costs the task that time once. Neither the
// secret's bytes nor anything derived from them ever appears in an error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiln_error_set/error.hpp"

namespace kiln_credential {

// The time a secure-store call may take when its caller names no deadline:
// long enough for the session bus to start a keyring daemon on demand, short
// enough that a store which does not answer never holds up a seed for long.
inline constexpr std::chrono::milliseconds kSecureStoreTimeLimit{5000};

using SecureStoreDeadline = std::chrono::steady_clock::time_point;

// A failure of the secure store, one of seven kinds:
//
// | Kind               | Display text                                               |
// |--------------------|------------------------------------------------------------|
// | `NoEntry`          | No matching entry found in secure storage                  |
// | `NoStorageAccess`  | Couldn't access platform secure storage: {platform text}   |
// | `PlatformFailure`  | Platform secure storage failure: {platform text}           |
// | `AttributeTooLong` | Attribute '{attribute}' is longer than platform limit of {limit} chars |
// | `AttributeInvalid` | Attribute {attribute} is invalid: {reason}                 |
// | `BadEncoding`      | Data is not UTF-8 encoded                                  |
// | `Ambiguous`        | Entry is matched by {count} credentials: {credentials}     |
//
// The platform text is whatever the platform says about the failure: on
// Linux the message of the D-Bus, GLib or libsecret error, or our own sentence
// where the platform reports nothing (a locked collection, a call that timed
// out); on Windows the name of the error code. `BadEncoding` belongs to text
// secrets, which nothing here stores; it exists so that every kind of the
// store can be named. The structured rendering shows the kind and its fields,
// for example `PlatformFailure("...")` or `AttributeTooLong { attribute:
// "target", limit: 32767 }`.
class SecureStoreError final : public kiln_error_set::Error {
 public:
  enum class Kind {
    kNoEntry,
    kNoStorageAccess,
    kPlatformFailure,
    kAttributeTooLong,
    kAttributeInvalid,
    kBadEncoding,
    kAmbiguous,
  };

  // No secret is stored for the entry.
  [[nodiscard]] static SecureStoreError no_entry();
  // The secure store cannot be reached at all: no session bus, no service
  // answering on it, a library that cannot be loaded, or no logon session.
  [[nodiscard]] static SecureStoreError no_storage_access(std::string platform_text);
  // The store answered, but the operation failed.
  [[nodiscard]] static SecureStoreError platform_failure(std::string platform_text);
  [[nodiscard]] static SecureStoreError attribute_too_long(std::string attribute, std::uint32_t limit);
  [[nodiscard]] static SecureStoreError attribute_invalid(std::string attribute, std::string reason);
  [[nodiscard]] static SecureStoreError bad_encoding();
  // More than one stored credential matches the entry; `credentials` names
  // each of them (on Linux the D-Bus object paths of the items).
  [[nodiscard]] static SecureStoreError ambiguous(std::vector<std::string> credentials);

  [[nodiscard]] Kind kind() const noexcept;

  // The platform text of `NoStorageAccess` and `PlatformFailure`; empty for
  // the other kinds.
  [[nodiscard]] std::string_view platform_text() const noexcept;

  void write_display(std::string& out) const override;
  void write_debug(std::string& out) const override;

 private:
  struct NoEntryPayload {};
  struct NoStorageAccessPayload {
    std::string platform_text;
  };
  struct PlatformFailurePayload {
    std::string platform_text;
  };
  struct AttributeTooLongPayload {
    std::string attribute;
    std::uint32_t limit;
  };
  struct AttributeInvalidPayload {
    std::string attribute;
    std::string reason;
  };
  struct BadEncodingPayload {};
  struct AmbiguousPayload {
    std::vector<std::string> credentials;
  };
  // The alternatives are in the order of `Kind`, so that the index is the kind.
  using Payload =
      std::variant<NoEntryPayload, NoStorageAccessPayload, PlatformFailurePayload, AttributeTooLongPayload,
                   AttributeInvalidPayload, BadEncodingPayload, AmbiguousPayload>;

  explicit SecureStoreError(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

// The handle of one entry in the secure store. Handles are independent: two
// handles for the same attributes read and write the same secret, and a
// handle holds no connection between calls. A handle may be used from any
// thread, one call at a time.
class SecureStoreEntry {
 public:
  virtual ~SecureStoreEntry() = default;

  // The secret's bytes exactly as written, zero bytes included. Fails with
  // `NoEntry` when nothing is stored, `NoStorageAccess` when the store cannot
  // be reached at all (on Linux: no session bus, or no Secret Service
  // answering on it before the deadline), `Ambiguous` when several stored
  // credentials match, and `PlatformFailure` otherwise, including a store
  // that answered and then failed or fell silent: only `NoEntry` says that
  // the secret is absent. On Linux a matching item in a locked collection is
  // unlocked if that can be done (which may show the desktop's unlock prompt
  // before the deadline); if it cannot, the call fails with
  // `PlatformFailure` naming the collection, and never with `NoEntry`. A
  // deadline already past fails at once, as a store that did not answer.
  // Blocks.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, SecureStoreError> get_secret(
      SecureStoreDeadline deadline) {
    return read(deadline);
  }
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, SecureStoreError> get_secret() {
    return read(std::chrono::steady_clock::now() + kSecureStoreTimeLimit);
  }

  // Stores `secret`, creating the entry or replacing its secret; once this
  // succeeds, `get_secret` from any process of the user returns these bytes.
  // Fails as `get_secret` does, except that a missing entry is created rather
  // than reported (on Linux in the default collection). Blocks.
  [[nodiscard]] std::expected<void, SecureStoreError> set_secret(std::span<const std::uint8_t> secret,
                                                                 SecureStoreDeadline deadline) {
    return write(secret, deadline);
  }
  [[nodiscard]] std::expected<void, SecureStoreError> set_secret(std::span<const std::uint8_t> secret) {
    return write(secret, std::chrono::steady_clock::now() + kSecureStoreTimeLimit);
  }

 private:
  // What each platform implements; the public calls above only settle the
  // deadline.
  virtual std::expected<std::vector<std::uint8_t>, SecureStoreError> read(SecureStoreDeadline deadline) = 0;
  virtual std::expected<void, SecureStoreError> write(std::span<const std::uint8_t> secret,
                                                      SecureStoreDeadline deadline) = 0;
};

// Makes entry handles for the platform's secure store.
class SecureStoreClient {
 public:
  virtual ~SecureStoreClient() = default;

  // A handle for the entry named by `target`, `service` and `user`; the caller
  // owns it. Only the attributes are checked, and no storage is touched.
  // Fails with `AttributeInvalid` for an empty target, or an attribute that
  // the store cannot carry (on Linux: one that is not valid UTF-8 or that
  // holds a zero character), and with `AttributeTooLong` where the platform
  // limits lengths (Windows). Does not block.
  [[nodiscard]] virtual std::expected<std::unique_ptr<SecureStoreEntry>, SecureStoreError> create_entry(
      std::string_view target, std::string_view service, std::string_view user) = 0;
};

// The platform's client: the Secret Service on Linux, Credential Manager on
// Windows. Process-wide, made on first use and never destroyed; safe to use
// from several threads at once.
[[nodiscard]] SecureStoreClient& platform_secure_store_client();

}  // namespace kiln_credential
