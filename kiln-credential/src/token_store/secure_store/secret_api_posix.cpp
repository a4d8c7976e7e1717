// Loading the Secret Service functions of secret_api_posix.hpp with dlopen,
// and finding out before that whether there is a session bus at all.

#include "secure_store/secret_api_posix.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kiln_base/environment.hpp"

namespace kiln_credential::secret_service {
namespace {

constexpr const char* kLibraryName = "libsecret-1.so.0";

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
  // Resolved in the table's order, stopping at the first one missing.
#define KILN_SECRET_API_RESOLVE(member, symbol) &&resolve(library, #symbol, api.member, missing)
  const bool complete = true KILN_SECRET_API_FUNCTIONS(KILN_SECRET_API_RESOLVE);
#undef KILN_SECRET_API_RESOLVE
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
  if (const auto address = kiln_base::read_env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) {
    return std::nullopt;
  }
  if (const auto runtime_dir = kiln_base::read_env("XDG_RUNTIME_DIR"); runtime_dir && !runtime_dir->empty()) {
    std::error_code ignored;
    if (std::filesystem::is_socket(std::filesystem::path(*runtime_dir) / "bus", ignored)) {
      return std::nullopt;
    }
  }
  return "no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR has no bus socket";
}

}  // namespace

std::expected<const SecretApi*, SecureStoreError> reachable_api() {
  if (auto missing = missing_session_bus()) {
    return std::unexpected(SecureStoreError::no_storage_access(std::move(*missing)));
  }
  const auto& api = secret_api();
  if (!api) return std::unexpected(SecureStoreError::no_storage_access(api.error()));
  return &*api;
}

}  // namespace kiln_credential::secret_service
