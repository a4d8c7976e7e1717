#pragma once
// The GLib, GIO and libsecret functions the Secret Service client calls, as
// one table loaded with dlopen on first use (secret_api_posix.cpp), and the
// owners of the references they hand out. Only the POSIX client files
// include this header.
//
// libsecret and the GLib stack under it are opened on the first read or
// write and never unloaded (GLib cannot be), so a process that never touches
// the secure store never pays for them. The libsecret headers are used for
// the declarations only: every function is called through a pointer resolved
// with dlsym, and the build does not link the library.

// The object-path functions are declared only on request; they have been
// part of libsecret's exported interface since 0.8.
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <expected>
#include <memory>
#include <string>

#include "kiln_credential/secure_store.hpp"

namespace kiln_credential::secret_service {

// Every function of the table, as X(member, symbol), in the order they are
// resolved: the first one missing is the one an error names. A function is
// added here once and nowhere else.
#define KILN_SECRET_API_FUNCTIONS(X)                                                         \
  X(main_context_new, g_main_context_new)                                                    \
  X(main_context_unref, g_main_context_unref)                                                \
  X(main_context_push_thread_default, g_main_context_push_thread_default)                    \
  X(main_context_pop_thread_default, g_main_context_pop_thread_default)                      \
  X(main_context_iteration, g_main_context_iteration)                                        \
  X(timeout_source_new, g_timeout_source_new)                                                \
  X(source_set_callback, g_source_set_callback)                                              \
  X(source_attach, g_source_attach)                                                          \
  X(source_destroy, g_source_destroy)                                                        \
  X(source_unref, g_source_unref)                                                            \
  X(error_free, g_error_free)                                                                \
  X(hash_table_new, g_hash_table_new)                                                        \
  X(hash_table_insert, g_hash_table_insert)                                                  \
  X(hash_table_unref, g_hash_table_unref)                                                    \
  X(str_hash, g_str_hash)                                                                    \
  X(str_equal, g_str_equal)                                                                  \
  X(strfreev, g_strfreev)                                                                    \
  X(variant_new, g_variant_new)                                                              \
  X(variant_unref, g_variant_unref)                                                          \
  X(object_ref, g_object_ref)                                                                \
  X(object_unref, g_object_unref)                                                            \
  X(cancellable_new, g_cancellable_new)                                                      \
  X(cancellable_cancel, g_cancellable_cancel)                                                \
  X(bus_get, g_bus_get)                                                                      \
  X(bus_get_finish, g_bus_get_finish)                                                        \
  X(dbus_connection_set_exit_on_close, g_dbus_connection_set_exit_on_close)                  \
  X(dbus_connection_call, g_dbus_connection_call)                                            \
  X(dbus_connection_call_finish, g_dbus_connection_call_finish)                              \
  X(dbus_proxy_get_name, g_dbus_proxy_get_name)                                              \
  X(service_get, secret_service_get)                                                         \
  X(service_get_finish, secret_service_get_finish)                                           \
  X(service_disconnect, secret_service_disconnect)                                           \
  X(service_search_for_dbus_paths, secret_service_search_for_dbus_paths)                     \
  X(service_search_for_dbus_paths_finish, secret_service_search_for_dbus_paths_finish)       \
  X(service_unlock_dbus_paths, secret_service_unlock_dbus_paths)                             \
  X(service_unlock_dbus_paths_finish, secret_service_unlock_dbus_paths_finish)               \
  X(service_get_secret_for_dbus_path, secret_service_get_secret_for_dbus_path)               \
  X(service_get_secret_for_dbus_path_finish, secret_service_get_secret_for_dbus_path_finish) \
  X(service_encode_dbus_secret, secret_service_encode_dbus_secret)                           \
  X(service_store, secret_service_store)                                                     \
  X(service_store_finish, secret_service_store_finish)                                       \
  X(value_new, secret_value_new)                                                             \
  X(value_get, secret_value_get)                                                             \
  X(value_unref, secret_value_unref)

// The loaded functions, each typed as its declaration.
struct SecretApi {
#define KILN_SECRET_API_MEMBER(member, symbol) decltype(&::symbol) member;
  KILN_SECRET_API_FUNCTIONS(KILN_SECRET_API_MEMBER)
#undef KILN_SECRET_API_MEMBER
};

// The loaded functions, after checking that there is a session bus to talk
// to. Fails with `NoStorageAccess`: no bus, the library missing, or a
// function missing from it. The library is loaded once per process, on first
// use, and never released; a failed load is remembered.
[[nodiscard]] std::expected<const SecretApi*, SecureStoreError> reachable_api();

// Owners of GLib references, released through the loaded functions: the
// deleter calls the table's function `Release` on the pointer it owns.
template <typename T, auto Release>
struct ApiRelease {
  const SecretApi* api;
  void operator()(T* pointer) const { (api->*Release)(pointer); }
};

using ObjectUnref = ApiRelease<void, &SecretApi::object_unref>;
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

using ErrorFree = ApiRelease<GError, &SecretApi::error_free>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

using ValueUnref = ApiRelease<SecretValue, &SecretApi::value_unref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

using HashTableUnref = ApiRelease<GHashTable, &SecretApi::hash_table_unref>;
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

using StrvFree = ApiRelease<gchar*, &SecretApi::strfreev>;
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

using VariantUnref = ApiRelease<GVariant, &SecretApi::variant_unref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

}  // namespace kiln_credential::secret_service
