// The secure-store client for Linux and other POSIX desktops: the freedesktop
// Secret Service on the D-Bus session bus, reached through libsecret.
// Implements kiln_credential/secure_store.hpp; the shared error texts are in
// secure_store.cpp.
//
// libsecret and the GLib stack under it are opened with dlopen on the first
// read or write and never unloaded (GLib cannot be), so a process that never
// touches the secure store never pays for them. The libsecret headers are used
// for the declarations only: every function is called through a pointer
// resolved with dlsym, and the build does not link the library.
//
// An entry is one Secret Service item carrying the attributes `target`,
// `service` and `user`; the secret is binary data. Each read or write is one
// conversation on the calling thread: a private GLib main context is made the
// thread's default, the asynchronous libsecret calls complete on it, and a
// timer on that context cancels whatever is still running when the time limit
// passes. What is kept between conversations is the process's session with
// the service (see `open_service`) and, in each entry, the object path of the
// item it last read or replaced.
//
// Items are handled by their object paths, not as libsecret item objects:
// making an item object costs a property load and signal subscriptions on the
// bus, several round trips, for an object that is used once. A read is then a
// search and one secret fetch; a write after a read is one SetSecret call on
// the item read, or, when the service refuses that, a search and the call.

#include "kiln_credential/secure_store.hpp"

#include <dlfcn.h>

// The object-path functions are declared only on request; they have been
// part of libsecret's exported interface since 0.8.
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kiln_base/environment.hpp"
#include "kiln_base/utf8.hpp"

namespace kiln_credential {
namespace {

constexpr const char* kLibraryName = "libsecret-1.so.0";

// A conversation cancels its calls when this share of the time to its
// deadline has passed, and stops waiting for them to acknowledge the
// cancellation at the deadline itself.
constexpr int kCancelAtFifths = 4;

constexpr const char* kBinaryContentType = "application/octet-stream";

// The GLib, GIO and libsecret functions this client calls.
struct SecretApi {
  decltype(&::g_main_context_new) main_context_new;
  decltype(&::g_main_context_unref) main_context_unref;
  decltype(&::g_main_context_push_thread_default) main_context_push_thread_default;
  decltype(&::g_main_context_pop_thread_default) main_context_pop_thread_default;
  decltype(&::g_main_context_iteration) main_context_iteration;
  decltype(&::g_timeout_source_new) timeout_source_new;
  decltype(&::g_source_set_callback) source_set_callback;
  decltype(&::g_source_attach) source_attach;
  decltype(&::g_source_destroy) source_destroy;
  decltype(&::g_source_unref) source_unref;
  decltype(&::g_error_free) error_free;
  decltype(&::g_hash_table_new) hash_table_new;
  decltype(&::g_hash_table_insert) hash_table_insert;
  decltype(&::g_hash_table_unref) hash_table_unref;
  decltype(&::g_str_hash) str_hash;
  decltype(&::g_str_equal) str_equal;
  decltype(&::g_strfreev) strfreev;
  decltype(&::g_variant_new) variant_new;
  decltype(&::g_variant_unref) variant_unref;
  decltype(&::g_object_ref) object_ref;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_cancellable_new) cancellable_new;
  decltype(&::g_cancellable_cancel) cancellable_cancel;
  decltype(&::g_bus_get) bus_get;
  decltype(&::g_bus_get_finish) bus_get_finish;
  decltype(&::g_dbus_connection_set_exit_on_close) dbus_connection_set_exit_on_close;
  decltype(&::g_dbus_connection_call) dbus_connection_call;
  decltype(&::g_dbus_connection_call_finish) dbus_connection_call_finish;
  decltype(&::g_dbus_proxy_get_name) dbus_proxy_get_name;
  decltype(&::secret_service_get) service_get;
  decltype(&::secret_service_get_finish) service_get_finish;
  decltype(&::secret_service_disconnect) service_disconnect;
  decltype(&::secret_service_search_for_dbus_paths) service_search_for_dbus_paths;
  decltype(&::secret_service_search_for_dbus_paths_finish) service_search_for_dbus_paths_finish;
  decltype(&::secret_service_unlock_dbus_paths) service_unlock_dbus_paths;
  decltype(&::secret_service_unlock_dbus_paths_finish) service_unlock_dbus_paths_finish;
  decltype(&::secret_service_get_secret_for_dbus_path) service_get_secret_for_dbus_path;
  decltype(&::secret_service_get_secret_for_dbus_path_finish) service_get_secret_for_dbus_path_finish;
  decltype(&::secret_service_encode_dbus_secret) service_encode_dbus_secret;
  decltype(&::secret_service_store) service_store;
  decltype(&::secret_service_store_finish) service_store_finish;
  decltype(&::secret_value_new) value_new;
  decltype(&::secret_value_get) value_get;
  decltype(&::secret_value_unref) value_unref;
};

// Sets `slot` to the function `name` of the loaded library and its
// dependencies; on failure records the name in `missing`.
template <typename Function>
bool resolve(void* library, const char* name, Function& slot, std::string& missing) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    missing = name;
    return false;
  }
  slot = reinterpret_cast<Function>(symbol);
  return true;
}

std::expected<SecretApi, std::string> load_secret_api() {
  // RTLD_LOCAL keeps GLib's symbols out of the global scope; dlsym on the
  // handle still searches the libraries libsecret depends on.
  void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    return std::unexpected(fmt::format("could not load the Secret Service library: {}",
                                       reason != nullptr ? reason : kLibraryName));
  }
  SecretApi api{};
  std::string missing;
  const bool complete =
      resolve(library, "g_main_context_new", api.main_context_new, missing) &&
      resolve(library, "g_main_context_unref", api.main_context_unref, missing) &&
      resolve(library, "g_main_context_push_thread_default", api.main_context_push_thread_default, missing) &&
      resolve(library, "g_main_context_pop_thread_default", api.main_context_pop_thread_default, missing) &&
      resolve(library, "g_main_context_iteration", api.main_context_iteration, missing) &&
      resolve(library, "g_timeout_source_new", api.timeout_source_new, missing) &&
      resolve(library, "g_source_set_callback", api.source_set_callback, missing) &&
      resolve(library, "g_source_attach", api.source_attach, missing) &&
      resolve(library, "g_source_destroy", api.source_destroy, missing) &&
      resolve(library, "g_source_unref", api.source_unref, missing) &&
      resolve(library, "g_error_free", api.error_free, missing) &&
      resolve(library, "g_hash_table_new", api.hash_table_new, missing) &&
      resolve(library, "g_hash_table_insert", api.hash_table_insert, missing) &&
      resolve(library, "g_hash_table_unref", api.hash_table_unref, missing) &&
      resolve(library, "g_str_hash", api.str_hash, missing) &&
      resolve(library, "g_str_equal", api.str_equal, missing) &&
      resolve(library, "g_strfreev", api.strfreev, missing) &&
      resolve(library, "g_variant_new", api.variant_new, missing) &&
      resolve(library, "g_variant_unref", api.variant_unref, missing) &&
      resolve(library, "g_object_ref", api.object_ref, missing) &&
      resolve(library, "g_object_unref", api.object_unref, missing) &&
      resolve(library, "g_cancellable_new", api.cancellable_new, missing) &&
      resolve(library, "g_cancellable_cancel", api.cancellable_cancel, missing) &&
      resolve(library, "g_bus_get", api.bus_get, missing) &&
      resolve(library, "g_bus_get_finish", api.bus_get_finish, missing) &&
      resolve(library, "g_dbus_connection_set_exit_on_close", api.dbus_connection_set_exit_on_close, missing) &&
      resolve(library, "g_dbus_connection_call", api.dbus_connection_call, missing) &&
      resolve(library, "g_dbus_connection_call_finish", api.dbus_connection_call_finish, missing) &&
      resolve(library, "g_dbus_proxy_get_name", api.dbus_proxy_get_name, missing) &&
      resolve(library, "secret_service_get", api.service_get, missing) &&
      resolve(library, "secret_service_get_finish", api.service_get_finish, missing) &&
      resolve(library, "secret_service_disconnect", api.service_disconnect, missing) &&
      resolve(library, "secret_service_search_for_dbus_paths", api.service_search_for_dbus_paths, missing) &&
      resolve(library, "secret_service_search_for_dbus_paths_finish",
              api.service_search_for_dbus_paths_finish, missing) &&
      resolve(library, "secret_service_unlock_dbus_paths", api.service_unlock_dbus_paths, missing) &&
      resolve(library, "secret_service_unlock_dbus_paths_finish", api.service_unlock_dbus_paths_finish,
              missing) &&
      resolve(library, "secret_service_get_secret_for_dbus_path", api.service_get_secret_for_dbus_path,
              missing) &&
      resolve(library, "secret_service_get_secret_for_dbus_path_finish",
              api.service_get_secret_for_dbus_path_finish, missing) &&
      resolve(library, "secret_service_encode_dbus_secret", api.service_encode_dbus_secret, missing) &&
      resolve(library, "secret_service_store", api.service_store, missing) &&
      resolve(library, "secret_service_store_finish", api.service_store_finish, missing) &&
      resolve(library, "secret_value_new", api.value_new, missing) &&
      resolve(library, "secret_value_get", api.value_get, missing) &&
      resolve(library, "secret_value_unref", api.value_unref, missing);
  // The library stays loaded even when incomplete: loading ran GLib's
  // initialisers, and GLib does not support being unloaded afterwards.
  if (!complete) {
    return std::unexpected(
        fmt::format("the Secret Service library {} lacks the function {}", kLibraryName, missing));
  }
  return api;
}

// The loaded functions, or why they could not be loaded. Loaded once per
// process, on first use, and never released.
const std::expected<SecretApi, std::string>& secret_api() {
  static const auto* const api = new std::expected<SecretApi, std::string>(load_secret_api());
  return *api;
}

// GLib would otherwise look for a bus by autolaunching one with dbus-launch,
// which can start a private daemon or wait on an X server; neither belongs in
// a call that must fail fast when there is no session. Returns why there is
// no bus, or nothing when GLib will find an address without autolaunching.
std::optional<std::string> missing_session_bus() {
  if (const auto address = kiln_base::read_env("DBUS_SESSION_BUS_ADDRESS");
      address && !address->empty()) {
    return std::nullopt;
  }
  if (const auto runtime_dir = kiln_base::read_env("XDG_RUNTIME_DIR");
      runtime_dir && !runtime_dir->empty()) {
    std::error_code ignored;
    if (std::filesystem::is_socket(std::filesystem::path(*runtime_dir) / "bus", ignored)) {
      return std::nullopt;
    }
  }
  return "no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR has no bus socket";
}

// Owners of GLib references, released through the loaded functions.
struct ObjectUnref {
  const SecretApi* api;
  void operator()(void* object) const { api->object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  const SecretApi* api;
  void operator()(GError* error) const { api->error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  const SecretApi* api;
  void operator()(SecretValue* value) const { api->value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct HashTableUnref {
  const SecretApi* api;
  void operator()(GHashTable* table) const { api->hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct StrvFree {
  const SecretApi* api;
  void operator()(gchar** strings) const { api->strfreev(strings); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct VariantUnref {
  const SecretApi* api;
  void operator()(GVariant* variant) const { api->variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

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

// The attributes that name an entry, in the form the Secret Service matches.
struct EntryAttributes {
  std::string target;
  std::string service;
  std::string user;
};

// The collection that holds an item: its object path without the last part.
std::string collection_path_of(std::string_view item_path) {
  const auto slash = item_path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(item_path);
  return std::string(item_path.substr(0, slash));
}

// One bounded exchange with the Secret Service, on the calling thread.
// REQUIRES: made and destroyed on the same thread, with no other main
// context pushed in between.
class Conversation {
 public:
  Conversation(const SecretApi& api, SecureStoreDeadline deadline)
      : api_(api), context_(api.main_context_new()), cancellable_(api.cancellable_new()) {
    api_.main_context_push_thread_default(context_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Nothing is started: the caller's time is already spent.
      timed_out_ = true;
      given_up_ = true;
    }
    cancel_after_ = std::max(left * kCancelAtFifths / 5, std::chrono::milliseconds(0));
    cancel_timer_ = start_timer(cancel_after_, &Conversation::on_cancel_time);
    give_up_timer_ = start_timer(std::max(left, std::chrono::milliseconds(0)),
                                 &Conversation::on_give_up_time);
  }

  ~Conversation() {
    service_.reset();
    if (failed_) api_.service_disconnect();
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

  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Finds the object path of the one item of the entry, unlocking it when
  // its collection is locked; nothing when no item matches.
  [[nodiscard]] std::expected<std::optional<std::string>, SecureStoreError> find_item(
      const EntryAttributes& attributes) {
    if (auto connected = connect(); !connected) return std::unexpected(std::move(connected.error()));
    auto found = search(attributes);
    if (!found) return std::unexpected(std::move(found.error()));
    const std::size_t count = found->unlocked.size() + found->locked.size();
    if (count == 0) return std::nullopt;
    if (count > 1) {
      std::vector<std::string> paths = std::move(found->unlocked);
      paths.insert(paths.end(), found->locked.begin(), found->locked.end());
      return std::unexpected(SecureStoreError::ambiguous(std::move(paths)));
    }
    if (!found->locked.empty()) {
      if (auto unlocked = unlock(found->locked.front()); !unlocked) {
        return std::unexpected(std::move(unlocked.error()));
      }
      return std::move(found->locked.front());
    }
    return std::move(found->unlocked.front());
  }

  [[nodiscard]] std::expected<std::vector<std::uint8_t>, SecureStoreError> read_secret(
      const std::string& item_path) {
    auto result = wait([&](GAsyncReadyCallback done, gpointer data) {
      api_.service_get_secret_for_dbus_path(service_.get(), item_path.c_str(), cancellable_, done,
                                            data);
    });
    if (!result) return std::unexpected(gave_up());
    GError* raw_error = nullptr;
    const ValuePtr value(
        api_.service_get_secret_for_dbus_path_finish(service_.get(), result.get(), &raw_error),
        ValueUnref{&api_});
    if (raw_error != nullptr) return std::unexpected(failure(take(raw_error)));
    if (value == nullptr) {
      return std::unexpected(SecureStoreError::platform_failure(
          fmt::format("the Secret Service returned no secret for the item {}", item_path)));
    }
    gsize length = 0;
    const gchar* bytes = api_.value_get(value.get(), &length);
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes);
    return std::vector<std::uint8_t>(first, first + length);
  }

  enum class SetOutcome { kDone, kRefused, kNoAnswer };

  // Replaces the secret of the item at `item_path` with the Secret Service's
  // own SetSecret call, the secret encrypted for this process's session. On
  // kRefused, `error` holds the service's reason (null when the secret could
  // not be encoded). REQUIRES: `connect` succeeded.
  [[nodiscard]] SetOutcome set_secret_at(const std::string& item_path,
                                         std::span<const std::uint8_t> secret, ErrorPtr& error) {
    const ValuePtr value = make_value(secret);
    if (given_up_) return SetOutcome::kNoAnswer;
    GVariant* encoded = api_.service_encode_dbus_secret(service_.get(), value.get());
    if (encoded == nullptr) return SetOutcome::kRefused;
    auto result = wait([&](GAsyncReadyCallback done, gpointer data) {
      // The floating reference of `encoded` passes to the parameters, and
      // theirs to the call.
      GVariant* parameters = api_.variant_new("(@(oayays))", encoded);
      api_.dbus_connection_call(connection_.get(),
                                api_.dbus_proxy_get_name(reinterpret_cast<GDBusProxy*>(service_.get())),
                                item_path.c_str(), "org.freedesktop.Secret.Item", "SetSecret",
                                parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                                done, data);
    });
    if (!result) return SetOutcome::kNoAnswer;
    GError* raw_error = nullptr;
    const VariantPtr reply(api_.dbus_connection_call_finish(connection_.get(), result.get(), &raw_error),
                           VariantUnref{&api_});
    if (reply == nullptr) {
      error = take(raw_error);
      return SetOutcome::kRefused;
    }
    return SetOutcome::kDone;
  }

  // `set_secret_at`, with a failure turned into the store's error.
  [[nodiscard]] std::expected<void, SecureStoreError> replace_secret(
      const std::string& item_path, std::span<const std::uint8_t> secret) {
    ErrorPtr error(nullptr, ErrorFree{&api_});
    switch (set_secret_at(item_path, secret, error)) {
      case SetOutcome::kDone:
        return {};
      case SetOutcome::kNoAnswer:
        return std::unexpected(gave_up());
      case SetOutcome::kRefused:
        break;
    }
    if (error == nullptr) {
      return std::unexpected(failure("the secret could not be encoded for the Secret Service session"));
    }
    return std::unexpected(failure(error));
  }

  SecureStoreError gave_up() const { return failure(time_limit_text()); }

  // Connects to the session bus and opens a session with the Secret Service;
  // nothing more once connected.
  std::expected<void, SecureStoreError> connect() {
    if (service_ != nullptr) return {};
    return open_service();
  }

  // Creates the item in the default collection. REQUIRES: `find_item` found
  // no item, so the connection is open.
  [[nodiscard]] std::expected<void, SecureStoreError> create_item(
      const EntryAttributes& attributes, const std::string& label,
      std::span<const std::uint8_t> secret) {
    const ValuePtr value = make_value(secret);
    const HashTablePtr table = attribute_table(attributes);
    auto result = wait([&](GAsyncReadyCallback done, gpointer data) {
      // No schema: the item carries exactly the three attributes and is found
      // by them alone. A null collection means the default one.
      api_.service_store(service_.get(), nullptr, table.get(), nullptr, label.c_str(),
                         value.get(), cancellable_, done, data);
    });
    if (!result) return std::unexpected(gave_up());
    GError* raw_error = nullptr;
    if (!api_.service_store_finish(service_.get(), result.get(), &raw_error)) {
      return std::unexpected(failure(take(raw_error)));
    }
    return {};
  }

 private:
  using TimerCallback = gboolean (*)(gpointer);

  GSource* start_timer(std::chrono::milliseconds delay, TimerCallback callback) {
    GSource* timer = api_.timeout_source_new(static_cast<guint>(delay.count()));
    api_.source_set_callback(timer, callback, this, nullptr);
    api_.source_attach(timer, context_);
    return timer;
  }

  static gboolean on_cancel_time(gpointer data) {
    auto* self = static_cast<Conversation*>(data);
    self->timed_out_ = true;
    self->api_.cancellable_cancel(self->cancellable_);
    return G_SOURCE_REMOVE;
  }

  // Wakes `wait` so that it can stop waiting.
  static gboolean on_give_up_time(gpointer data) {
    static_cast<Conversation*>(data)->given_up_ = true;
    return G_SOURCE_REMOVE;
  }

  // Starts a call with `start(callback, data)` and runs this conversation's
  // context until the call completes. Returns its result, or null when the
  // call did not complete before the conversation gave up.
  template <typename Start>
  ObjectPtr<GAsyncResult> wait(Start&& start) {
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

  ErrorPtr take(GError* error) { return ErrorPtr(error, ErrorFree{&api_}); }

  // The text for a failed call: the platform's message, or ours when the call
  // failed because the time limit cancelled it.
  std::string describe(const GError* error) const {
    if (timed_out_) return time_limit_text();
    if (error == nullptr) return "the call failed without saying why";
    return error->message;
  }

  // The wait is said to a tenth of a second: the milliseconds that passed
  // between the caller's deadline being set and the call starting say
  // nothing.
  std::string time_limit_text() const {
    return fmt::format("the Secret Service did not answer within {} ms",
                       (cancel_after_.count() + 50) / 100 * 100);
  }

  // How a failure is classified depends only on how far the conversation
  // got. Until the Secret Service has answered, nothing can be reached: no
  // bus, no service on it, or none answering in time. Once it has answered,
  // a failure is the store's own, even a time-out or a service that goes
  // away halfway; callers may then not conclude that the secret is absent.
  SecureStoreError failure(std::string text) const {
    failed_ = true;
    if (service_ == nullptr) return SecureStoreError::no_storage_access(std::move(text));
    return SecureStoreError::platform_failure(std::move(text));
  }

  SecureStoreError failure(const ErrorPtr& error) const { return failure(describe(error.get())); }

  std::expected<void, SecureStoreError> open_service() {
    auto bus_result = wait([&](GAsyncReadyCallback done, gpointer data) {
      api_.bus_get(G_BUS_TYPE_SESSION, cancellable_, done, data);
    });
    if (!bus_result) return std::unexpected(gave_up());
    GError* raw_error = nullptr;
    connection_ = ObjectPtr<GDBusConnection>(api_.bus_get_finish(bus_result.get(), &raw_error),
                                             ObjectUnref{&api_});
    if (connection_ == nullptr) return std::unexpected(failure(take(raw_error)));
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
    if (!service_result) return std::unexpected(gave_up());
    service_ = ObjectPtr<SecretService>(api_.service_get_finish(service_result.get(), &raw_error),
                                        ObjectUnref{&api_});
    if (service_ == nullptr) return std::unexpected(failure(take(raw_error)));
    return {};
  }

  HashTablePtr attribute_table(const EntryAttributes& attributes) {
    HashTablePtr table(api_.hash_table_new(api_.str_hash, api_.str_equal),
                       HashTableUnref{&api_});
    // The table borrows the texts; `attributes` outlives every call using it.
    const auto insert = [&](const char* name, const std::string& value) {
      api_.hash_table_insert(table.get(), const_cast<char*>(name),
                             const_cast<char*>(value.c_str()));
    };
    insert("target", attributes.target);
    insert("service", attributes.service);
    insert("user", attributes.user);
    return table;
  }

  struct ItemPaths {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
  };

  // Every item that carries the entry's attributes, so that a second match
  // shows up as ambiguity. Locked items are listed too: the simple lookup
  // call answers "nothing found" for them, which would make a locked keyring
  // look empty and lead the caller to replace a key that still exists.
  std::expected<ItemPaths, SecureStoreError> search(const EntryAttributes& attributes) {
    const HashTablePtr table = attribute_table(attributes);
    auto result = wait([&](GAsyncReadyCallback done, gpointer data) {
      api_.service_search_for_dbus_paths(service_.get(), nullptr, table.get(), cancellable_, done,
                                         data);
    });
    if (!result) return std::unexpected(gave_up());
    GError* raw_error = nullptr;
    gchar** raw_unlocked = nullptr;
    gchar** raw_locked = nullptr;
    const bool searched = api_.service_search_for_dbus_paths_finish(
        service_.get(), result.get(), &raw_unlocked, &raw_locked, &raw_error);
    const StrvPtr unlocked(raw_unlocked, StrvFree{&api_});
    const StrvPtr locked(raw_locked, StrvFree{&api_});
    if (!searched) return std::unexpected(failure(take(raw_error)));
    return ItemPaths{.unlocked = copy_strings(unlocked.get()), .locked = copy_strings(locked.get())};
  }

  static std::vector<std::string> copy_strings(const gchar* const* strings) {
    std::vector<std::string> copies;
    for (; strings != nullptr && *strings != nullptr; ++strings) copies.emplace_back(*strings);
    return copies;
  }

  // Unlocks the item's collection. The Secret Service may ask the user
  // through a prompt; where no prompt can be shown (no display, an SSH
  // session) it refuses, and the item stays locked.
  std::expected<void, SecureStoreError> unlock(const std::string& item_path) {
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
    const gint unlocked = api_.service_unlock_dbus_paths_finish(service_.get(), result.get(), nullptr,
                                                                &raw_error);
    if (raw_error != nullptr) return std::unexpected(locked(describe(take(raw_error).get())));
    if (unlocked == 0) {
      return std::unexpected(locked(timed_out_ ? time_limit_text()
                                               : "the unlock prompt was dismissed or could not be shown"));
    }
    return {};
  }

  ValuePtr make_value(std::span<const std::uint8_t> secret) {
    // libsecret copies the bytes into its own memory, which it wipes on release.
    return ValuePtr(api_.value_new(reinterpret_cast<const gchar*>(secret.data()),
                                   static_cast<gssize>(secret.size()), kBinaryContentType),
                    ValueUnref{&api_});
  }

  const SecretApi& api_;
  GMainContext* context_;
  GCancellable* cancellable_;
  std::chrono::milliseconds cancel_after_{0};
  GSource* cancel_timer_ = nullptr;
  GSource* give_up_timer_ = nullptr;
  bool timed_out_ = false;
  bool given_up_ = false;
  // A call failed: the shared service object is let go at the end, so that
  // the next conversation starts over with a new one (and a new session),
  // in case the failure came from a session the service no longer knows,
  // as after a restart of the keyring daemon.
  mutable bool failed_ = false;
  ObjectPtr<GDBusConnection> connection_{nullptr, ObjectUnref{&api_}};
  ObjectPtr<SecretService> service_{nullptr, ObjectUnref{&api_}};
};

// The loaded library, after checking that there is a bus to talk to.
std::expected<const SecretApi*, SecureStoreError> reachable_api() {
  if (auto missing = missing_session_bus()) {
    return std::unexpected(SecureStoreError::no_storage_access(std::move(*missing)));
  }
  const auto& api = secret_api();
  if (!api) return std::unexpected(SecureStoreError::no_storage_access(api.error()));
  return &*api;
}

class SecretServiceEntry final : public SecureStoreEntry {
 public:
  explicit SecretServiceEntry(EntryAttributes attributes)
      : attributes_(std::move(attributes)),
        label_(fmt::format("{} ({})", attributes_.target, attributes_.service)) {}

 private:
  std::expected<std::vector<std::uint8_t>, SecureStoreError> read(
      SecureStoreDeadline deadline) override {
    const auto api = reachable_api();
    if (!api) return std::unexpected(api.error());
    Conversation conversation(**api, deadline);
    known_path_.reset();
    auto item = conversation.find_item(attributes_);
    if (!item) return std::unexpected(std::move(item.error()));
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
        return std::unexpected(std::move(connected.error()));
      }
      ErrorPtr refusal(nullptr, ErrorFree{*api});
      switch (conversation.set_secret_at(*known, secret, refusal)) {
        case Conversation::SetOutcome::kDone:
          known_path_ = std::move(*known);
          return {};
        case Conversation::SetOutcome::kNoAnswer:
          return std::unexpected(conversation.gave_up());
        case Conversation::SetOutcome::kRefused:
          break;
      }
    }
    auto item = conversation.find_item(attributes_);
    if (!item) return std::unexpected(std::move(item.error()));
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
    for (const auto& [name, value] : {std::pair{"target", target}, std::pair{"service", service},
                                      std::pair{"user", user}}) {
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
