#pragma once
// One bounded conversation with the Secret Service, on the calling thread:
// a private GLib main context is made the thread's default, the asynchronous
// libsecret calls complete on it, and a timer on that context cancels
// whatever is still running when the time limit passes. What is kept between
// conversations is the process's session with the service (see
// `open_service`). secret_conversation_posix.cpp implements it; the entry
// and client (secure_store_posix.cpp) are built on it.
//
// Items are handled by their object paths, not as libsecret item objects:
// making an item object costs a property load and signal subscriptions on the
// bus, several round trips, for an object that is used once. A read is then a
// search and one secret fetch; a write after a read is one SetSecret call on
// the item read, or, when the service refuses that, a search and the call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiln_credential/secure_store.hpp"
#include "secure_store/secret_api_posix.hpp"

namespace kiln_credential::secret_service {

// The attributes that name an entry, in the form the Secret Service matches.
struct EntryAttributes {
  std::string target;
  std::string service;
  std::string user;
};

// One bounded exchange with the Secret Service, on the calling thread.
// REQUIRES: made and destroyed on the same thread, with no other main
// context pushed in between.
class Conversation {
 public:
  Conversation(const SecretApi& api, SecureStoreDeadline deadline);
  ~Conversation();

  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Finds the object path of the one item of the entry, unlocking it when
  // its collection is locked; nothing when no item matches.
  [[nodiscard]] std::expected<std::optional<std::string>, SecureStoreError> find_item(
      const EntryAttributes& attributes);

  // The secret of the item at `item_path`. REQUIRES: `find_item` found it.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, SecureStoreError> read_secret(
      const std::string& item_path);

  // Replaces the secret of the item at `item_path` with the Secret Service's
  // own SetSecret call, the secret encrypted for this process's session.
  // True when done; false when the service refused, with `refusal` holding
  // its reason (null when the secret could not be encoded); the error of
  // `gave_up` when no answer came in time. REQUIRES: `connect` succeeded.
  [[nodiscard]] std::expected<bool, SecureStoreError> set_secret_at(const std::string& item_path,
                                                                    std::span<const std::uint8_t> secret,
                                                                    ErrorPtr& refusal);

  // `set_secret_at`, with a refusal turned into the store's error.
  [[nodiscard]] std::expected<void, SecureStoreError> replace_secret(const std::string& item_path,
                                                                     std::span<const std::uint8_t> secret);

  // The error for a conversation whose time ran out.
  [[nodiscard]] SecureStoreError gave_up() const { return failure(time_limit_text()); }

  // Connects to the session bus and opens a session with the Secret Service;
  // nothing more once connected.
  [[nodiscard]] std::expected<void, SecureStoreError> connect();

  // Creates the item in the default collection. REQUIRES: `find_item` found
  // no item, so the connection is open.
  [[nodiscard]] std::expected<void, SecureStoreError> create_item(const EntryAttributes& attributes,
                                                                  const std::string& label,
                                                                  std::span<const std::uint8_t> secret);

 private:
  using TimerCallback = gboolean (*)(gpointer);

  struct ItemPaths {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
  };

  GSource* start_timer(std::chrono::milliseconds delay, TimerCallback callback);
  static gboolean on_cancel_time(gpointer data);
  static gboolean on_give_up_time(gpointer data);
  template <typename Start>
  ObjectPtr<GAsyncResult> wait(Start&& start);
  ErrorPtr take(GError* error) { return ErrorPtr(error, ErrorFree{&api_}); }
  std::string describe(const GError* error) const;
  std::string time_limit_text() const;
  SecureStoreError failure(std::string text) const;
  SecureStoreError failure(const ErrorPtr& error) const { return failure(describe(error.get())); }
  std::unexpected<SecureStoreError> abandon_service(SecureStoreError error);
  std::expected<void, SecureStoreError> open_service();
  HashTablePtr attribute_table(const EntryAttributes& attributes);
  std::expected<ItemPaths, SecureStoreError> search(const EntryAttributes& attributes);
  static std::vector<std::string> copy_strings(const gchar* const* strings);
  std::expected<void, SecureStoreError> unlock(const std::string& item_path);
  ValuePtr make_value(std::span<const std::uint8_t> secret);

  const SecretApi& api_;
  GMainContext* context_;
  GCancellable* cancellable_;
  std::chrono::milliseconds cancel_after_{0};
  GSource* cancel_timer_ = nullptr;
  GSource* give_up_timer_ = nullptr;
  bool timed_out_ = false;
  bool given_up_ = false;
  // Set by `abandon_service`: the shared service object is let go when the
  // conversation ends.
  bool disconnect_at_end_ = false;
  ObjectPtr<GDBusConnection> connection_{nullptr, ObjectUnref{&api_}};
  ObjectPtr<SecretService> service_{nullptr, ObjectUnref{&api_}};
};

}  // namespace kiln_credential::secret_service
