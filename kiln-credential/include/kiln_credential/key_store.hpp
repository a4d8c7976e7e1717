#pragma once
// Where the encryption key record lives: its two homes (the secure store, or
// the fallback file beside the token map) and which one is selected. The
// record itself is in key_record.hpp; how a seed chooses between the homes
// in sealing_key.hpp.
//
// Home selection: the secure store unless `KILN_AUTH_STORE` is exactly
// "fallback" (read afresh every time), or unless this process found that the
// secure store would not take a new key; the rest of the process then keeps
// the key in the fallback file. That switch is the store's own state, not a
// change to the process environment, so child processes do not inherit it.
//
// The fallback file is read and written only under its lock file
// (sec-kiln_encryption_key.lock); the order of that lock among the store's
// others is stated in lock_order.hpp.

#include <expected>
#include <string_view>

#include "kiln_credential/secure_store.hpp"
#include "kiln_credential/store_error.hpp"

namespace kiln_credential {

inline constexpr std::string_view kKeyName = "kiln_encryption_key";
inline constexpr std::string_view kSecureStoreService = "com.brightmoor.zel";
inline constexpr std::string_view kSecureStoreUser = "identity";

// True unless `KILN_AUTH_STORE` is exactly "fallback" or this process has
// switched to the fallback file. Thread-safe.
[[nodiscard]] bool use_secure_store();

// The process's secure-store entry for the key, made on first use. A failure
// is logged once and remembered: the entry then counts as absent for the rest
// of the process and the fallback file is used. Thread-safe.
[[nodiscard]] std::expected<SecureStoreEntry*, TokenStoreError> secure_store_entry();

}  // namespace kiln_credential
