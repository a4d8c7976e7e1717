// The bounded conversation with the Secret Service of
// secret_conversation_posix.hpp: a private GLib main context on the calling
// thread, the asynchronous libsecret calls completing on it, and the timers
// that cancel them and then stop waiting.

#include "secure_store/secret_conversation_posix.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kiln_error_set/pass_up.hpp"

namespace kiln_credential::secret_service {

using kiln_error_set::pass_up;

namespace {

// A conversation cancels its calls when this share of the time to its
// deadline has passed, and stops waiting for them to acknowledge the
// cancellation at the deadline itself.
constexpr int kCancelAtFifths = 4;

constexpr const char* kBinaryContentType = "application/octet-stream";

// The outcome of one asynchronous call, set by its completion callback. It
// lives on the heap: when a conversation gives up on a call that never
// completes, the record is left to the callback, which frees it if it ever
// runs.
struct PendingCall {
  const SecretApi* api;
  GAsyncResult* result = nullptr;
  bool abandoned = false;
};

void on_call_ready(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingCall*>(data);
  if (pending->abandoned) {
    delete pending;
    return;
  }
  pending->result = static_cast<GAsyncResult*>(pending->api->object_ref(result));
}

// The collection that holds an item: its object path without the last part.
std::string collection_path_of(std::string_view item_path) {
  const auto slash = item_path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(item_path);
  return std::string(item_path.substr(0, slash));
}

}  // namespace

// Starts a call with `start(callback, data)` and runs this conversation's
// context until the call completes. Returns its result, or null when the
// call did not complete before the conversation gave up.
template <typename Start>
ObjectPtr<GAsyncResult> Conversation::wait(Start&& start) {
  if (given_up_) return ObjectPtr<GAsyncResult>(nullptr, ObjectUnref{&api_});
  auto* pending = new PendingCall{&api_};
  std::forward<Start>(start)(&on_call_ready, pending);
  while (pending->result == nullptr && !given_up_) {
    api_.main_context_iteration(context_, TRUE);
  }
  if (pending->result == nullptr) {
    pending->abandoned = true;
    return ObjectPtr<GAsyncResult>(nullptr, ObjectUnref{&api_});
  }
  ObjectPtr<GAsyncResult> result(pending->result, ObjectUnref{&api_});
  delete pending;
  return result;
}

Conversation::Conversation(const SecretApi& api, SecureStoreDeadline deadline)
    : api_(api), context_(api.main_context_new()), cancellable_(api.cancellable_new()) {
  api_.main_context_push_thread_default(context_);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    // Nothing is started: the caller's time is already spent.
    timed_out_ = true;
    given_up_ = true;
  }
  cancel_after_ = std::max(left * kCancelAtFifths / 5, std::chrono::milliseconds(0));
  cancel_timer_ = start_timer(cancel_after_, &Conversation::on_cancel_time);
  give_up_timer_ = start_timer(std::max(left, std::chrono::milliseconds(0)), &Conversation::on_give_up_time);
}

Conversation::~Conversation() {
  service_.reset();
  if (disconnect_at_end_) api_.service_disconnect();
  connection_.reset();
  // Let completions already queued for this context run and drop their
  // references before the context goes away.
  for (int round = 0; round < 100 && api_.main_context_iteration(context_, FALSE); ++round) {
  }
  for (GSource* timer : {cancel_timer_, give_up_timer_}) {
    api_.source_destroy(timer);
    api_.source_unref(timer);
  }
  api_.object_unref(cancellable_);
  api_.main_context_pop_thread_default(context_);
  api_.main_context_unref(context_);
}

std::expected<std::optional<std::string>, SecureStoreError> Conversation::find_item(
    const EntryAttributes& attributes) {
  if (auto connected = connect(); !connected) return pass_up(connected);
  auto found = search(attributes);
  if (!found) return pass_up(found);
  const std::size_t count = found->unlocked.size() + found->locked.size();
  if (count == 0) return std::nullopt;
  if (count > 1) {
    std::vector<std::string> paths = std::move(found->unlocked);
    paths.insert(paths.end(), found->locked.begin(), found->locked.end());
    return std::unexpected(SecureStoreError::ambiguous(std::move(paths)));
  }
  if (!found->locked.empty()) {
    if (auto unlocked = unlock(found->locked.front()); !unlocked) {
      return pass_up(unlocked);
    }
    return std::move(found->locked.front());
  }
  return std::move(found->unlocked.front());
}

std::expected<std::vector<std::uint8_t>, SecureStoreError> Conversation::read_secret(
    const std::string& item_path) {
  auto result = wait([&](GAsyncReadyCallback done, gpointer data) {
    api_.service_get_secret_for_dbus_path(service_.get(), item_path.c_str(), cancellable_, done, data);
  });
  if (!result) return abandon_service(gave_up());
  GError* raw_error = nullptr;
  const ValuePtr value(api_.service_get_secret_for_dbus_path_finish(service_.get(), result.get(), &raw_error),
                       ValueUnref{&api_});
  if (raw_error != nullptr) return abandon_service(failure(take(raw_error)));
  if (value == nullptr) {
    return std::unexpected(SecureStoreError::platform_failure(
        fmt::format("the Secret Service returned no secret for the item {}", item_path)));
  }
  gsize length = 0;
  const gchar* bytes = api_.value_get(value.get(), &length);
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes);
  return std::vector<std::uint8_t>(first, first + length);
}

std::expected<bool, SecureStoreError> Conversation::set_secret_at(const std::string& item_path,
                                                                  std::span<const std::uint8_t> secret,
                                                                  ErrorPtr& refusal) {
  const ValuePtr value = make_value(secret);
  if (given_up_) return abandon_service(gave_up());
  GVariant* encoded = api_.service_encode_dbus_secret(service_.get(), value.get());
  if (encoded == nullptr) return false;
  auto result = wait([&](GAsyncReadyCallback done, gpointer data) {
    // The floating reference of `encoded` passes to the parameters, and
    // theirs to the call.
    GVariant* parameters = api_.variant_new("(@(oayays))", encoded);
    api_.dbus_connection_call(connection_.get(),
                              api_.dbus_proxy_get_name(reinterpret_cast<GDBusProxy*>(service_.get())),
                              item_path.c_str(), "org.freedesktop.Secret.Item", "SetSecret", parameters,
                              nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, done, data);
  });
  if (!result) return abandon_service(gave_up());
  GError* raw_error = nullptr;
  const VariantPtr reply(api_.dbus_connection_call_finish(connection_.get(), result.get(), &raw_error),
                         VariantUnref{&api_});
  if (reply == nullptr) {
    refusal = take(raw_error);
    return false;
  }
  return true;
}

std::expected<void, SecureStoreError> Conversation::replace_secret(const std::string& item_path,
                                                                   std::span<const std::uint8_t> secret) {
  ErrorPtr refusal(nullptr, ErrorFree{&api_});
  auto set = set_secret_at(item_path, secret, refusal);
  if (!set) return pass_up(set);
  if (*set) return {};
  if (refusal == nullptr) {
    return abandon_service(failure("the secret could not be encoded for the Secret Service session"));
  }
  return abandon_service(failure(refusal));
}

std::expected<void, SecureStoreError> Conversation::connect() {
  if (service_ != nullptr) return {};
  return open_service();
}

std::expected<void, SecureStoreError> Conversation::create_item(const EntryAttributes& attributes,
                                                                const std::string& label,
                                                                std::span<const std::uint8_t> secret) {
  const ValuePtr value = make_value(secret);
  const HashTablePtr table = attribute_table(attributes);
  auto result = wait([&](GAsyncReadyCallback done, gpointer data) {
    // No schema: the item carries exactly the three attributes and is found
    // by them alone. A null collection means the default one.
    api_.service_store(service_.get(), nullptr, table.get(), nullptr, label.c_str(), value.get(),
                       cancellable_, done, data);
  });
  if (!result) return abandon_service(gave_up());
  GError* raw_error = nullptr;
  if (!api_.service_store_finish(service_.get(), result.get(), &raw_error)) {
    return abandon_service(failure(take(raw_error)));
  }
  return {};
}

GSource* Conversation::start_timer(std::chrono::milliseconds delay, TimerCallback callback) {
  GSource* timer = api_.timeout_source_new(static_cast<guint>(delay.count()));
  api_.source_set_callback(timer, callback, this, nullptr);
  api_.source_attach(timer, context_);
  return timer;
}

gboolean Conversation::on_cancel_time(gpointer data) {
  auto* self = static_cast<Conversation*>(data);
  self->timed_out_ = true;
  self->api_.cancellable_cancel(self->cancellable_);
  return G_SOURCE_REMOVE;
}

// Wakes `wait` so that it can stop waiting.
gboolean Conversation::on_give_up_time(gpointer data) {
  static_cast<Conversation*>(data)->given_up_ = true;
  return G_SOURCE_REMOVE;
}

// The text for a failed call: the platform's message, or ours when the call
// failed because the time limit cancelled it.
std::string Conversation::describe(const GError* error) const {
  if (timed_out_) return time_limit_text();
  if (error == nullptr) return "the call failed without saying why";
  return error->message;
}

// The wait is said to a tenth of a second: the milliseconds that passed
// between the caller's deadline being set and the call starting say
// nothing.
std::string Conversation::time_limit_text() const {
  return fmt::format("the Secret Service did not answer within {} ms",
                     (cancel_after_.count() + 50) / 100 * 100);
}

// How a failure is classified depends only on how far the conversation
// got. Until the Secret Service has answered, nothing can be reached: no
// bus, no service on it, or none answering in time. Once it has answered,
// a failure is the store's own, even a time-out or a service that goes
// away halfway; callers may then not conclude that the secret is absent.
SecureStoreError Conversation::failure(std::string text) const {
  if (service_ == nullptr) return SecureStoreError::no_storage_access(std::move(text));
  return SecureStoreError::platform_failure(std::move(text));
}

// A call failed or was given up on. The shared service object is let go
// when the conversation ends, so that the next conversation starts over with
// a new one (and a new session), in case the failure came from a session the
// service no longer knows, as after a restart of the keyring daemon.
std::unexpected<SecureStoreError> Conversation::abandon_service(SecureStoreError error) {
  disconnect_at_end_ = true;
  return std::unexpected(std::move(error));
}

std::expected<void, SecureStoreError> Conversation::open_service() {
  auto bus_result = wait([&](GAsyncReadyCallback done, gpointer data) {
    api_.bus_get(G_BUS_TYPE_SESSION, cancellable_, done, data);
  });
  if (!bus_result) return abandon_service(gave_up());
  GError* raw_error = nullptr;
  connection_ =
      ObjectPtr<GDBusConnection>(api_.bus_get_finish(bus_result.get(), &raw_error), ObjectUnref{&api_});
  if (connection_ == nullptr) return abandon_service(failure(take(raw_error)));
  // GIO's shared session connection ends the whole process when the bus
  // goes away, unless told otherwise. libsecret shares this connection for
  // as long as we hold it.
  api_.dbus_connection_set_exit_on_close(connection_.get(), FALSE);

  auto service_result = wait([&](GAsyncReadyCallback done, gpointer data) {
    // The process's shared service object: its encrypted session is
    // negotiated once and serves every later conversation, so reading the
    // key and saving its advanced counter cost one key exchange, not two.
    // Asking for the session makes the service answer now, so that a bus
    // with no Secret Service is found out here rather than halfway through.
    api_.service_get(SECRET_SERVICE_OPEN_SESSION, cancellable_, done, data);
  });
  if (!service_result) return abandon_service(gave_up());
  service_ =
      ObjectPtr<SecretService>(api_.service_get_finish(service_result.get(), &raw_error), ObjectUnref{&api_});
  if (service_ == nullptr) return abandon_service(failure(take(raw_error)));
  return {};
}

HashTablePtr Conversation::attribute_table(const EntryAttributes& attributes) {
  HashTablePtr table(api_.hash_table_new(api_.str_hash, api_.str_equal), HashTableUnref{&api_});
  // The table borrows the texts; `attributes` outlives every call using it.
  const auto insert = [&](const char* name, const std::string& value) {
    api_.hash_table_insert(table.get(), const_cast<char*>(name), const_cast<char*>(value.c_str()));
  };
  insert("target", attributes.target);
  insert("service", attributes.service);
  insert("user", attributes.user);
  return table;
}

// Every item that carries the entry's attributes, so that a second match
// shows up as ambiguity. Locked items are listed too: the simple lookup
// call answers "nothing found" for them, which would make a locked keyring
// look empty and lead the caller to replace a key that still exists.
std::expected<Conversation::ItemPaths, SecureStoreError> Conversation::search(
    const EntryAttributes& attributes) {
  const HashTablePtr table = attribute_table(attributes);
  auto result = wait([&](GAsyncReadyCallback done, gpointer data) {
    api_.service_search_for_dbus_paths(service_.get(), nullptr, table.get(), cancellable_, done, data);
  });
  if (!result) return abandon_service(gave_up());
  GError* raw_error = nullptr;
  gchar** raw_unlocked = nullptr;
  gchar** raw_locked = nullptr;
  const bool searched = api_.service_search_for_dbus_paths_finish(service_.get(), result.get(), &raw_unlocked,
                                                                  &raw_locked, &raw_error);
  const StrvPtr unlocked(raw_unlocked, StrvFree{&api_});
  const StrvPtr locked(raw_locked, StrvFree{&api_});
  if (!searched) return abandon_service(failure(take(raw_error)));
  return ItemPaths{.unlocked = copy_strings(unlocked.get()), .locked = copy_strings(locked.get())};
}

std::vector<std::string> Conversation::copy_strings(const gchar* const* strings) {
  std::vector<std::string> copies;
  for (; strings != nullptr && *strings != nullptr; ++strings) copies.emplace_back(*strings);
  return copies;
}

// Unlocks the item's collection. The Secret Service may ask the user
// through a prompt; where no prompt can be shown (no display, an SSH
// session) it refuses, and the item stays locked.
std::expected<void, SecureStoreError> Conversation::unlock(const std::string& item_path) {
  const std::string collection = collection_path_of(item_path);
  const gchar* paths[] = {item_path.c_str(), nullptr};
  auto result = wait([&](GAsyncReadyCallback done, gpointer data) {
    api_.service_unlock_dbus_paths(service_.get(), paths, cancellable_, done, data);
  });
  const auto locked = [&](std::string_view reason) {
    return SecureStoreError::platform_failure(
        fmt::format("the collection {} that holds the entry is locked and could not be unlocked: {}",
                    collection, reason));
  };
  if (!result) return std::unexpected(locked(time_limit_text()));
  GError* raw_error = nullptr;
  const gint unlocked =
      api_.service_unlock_dbus_paths_finish(service_.get(), result.get(), nullptr, &raw_error);
  if (raw_error != nullptr) return std::unexpected(locked(describe(take(raw_error).get())));
  if (unlocked == 0) {
    return std::unexpected(
        locked(timed_out_ ? time_limit_text() : "the unlock prompt was dismissed or could not be shown"));
  }
  return {};
}

ValuePtr Conversation::make_value(std::span<const std::uint8_t> secret) {
  // libsecret copies the bytes into its own memory, which it wipes on release.
  return ValuePtr(api_.value_new(reinterpret_cast<const gchar*>(secret.data()),
                                 static_cast<gssize>(secret.size()), kBinaryContentType),
                  ValueUnref{&api_});
}

}  // namespace kiln_credential::secret_service
