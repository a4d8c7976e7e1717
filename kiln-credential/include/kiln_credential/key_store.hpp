#pragma once
// Where the encryption key record lives: its two homes (the secure store, or
// the fallback file beside the token map), which one is selected, and
// loading and saving a record there. The record itself is in key_record.hpp.
//
// Home selection is read afresh every time: the secure store unless
// `KILN_AUTH_STORE` is exactly "fallback". A failed secure-store write of a
// new key sets that variable in this process, so the rest of the process
// uses the file. Side effect for library users: that variable is then
// inherited by every child process this process starts.
//
// The fallback file is read and written only under its lock file
// (sec-kiln_encryption_key.lock); the order of that lock among the store's
// others is stated in lock_order.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kiln_credential/secure_store.hpp"
#include "kiln_credential/store_error.hpp"

namespace kiln_credential {

inline constexpr std::string_view kKeyName = "kiln_encryption_key";
inline constexpr std::string_view kSecureStoreService = "com.brightmoor.zel";
inline constexpr std::string_view kSecureStoreUser = "identity";

// True unless `KILN_AUTH_STORE` is exactly "fallback".
[[nodiscard]] bool use_secure_store();

// The process's secure-store entry for the key, made on first use. A failure
// is logged once and remembered: the entry then counts as absent for the rest
// of the process and the fallback file is used.
[[nodiscard]] std::expected<SecureStoreEntry*, TokenStoreError> secure_store_entry();

// The stored bytes of the key record, from the secure store when it is
// selected and holds one, else from the fallback file; nothing when neither
// has one. Reads the fallback file under its lock file; a fallback file that
// exists but cannot be trusted or read (not a regular file, open to other
// users, owned by someone else, damaged) is an error, never "nothing".
// Suspends while waiting for that lock; the reads block.
[[nodiscard]] asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TokenStoreError>>
load_key_record();

// Stores `record` (an encoded record) in the secure store when it is selected
// and takes the write, else in the fallback file (replaced whole, under its
// lock file, mode 0600), and hands the same bytes back.
[[nodiscard]] asio::awaitable<std::expected<std::vector<std::uint8_t>, TokenStoreError>>
save_key_record(std::vector<std::uint8_t> record);

}  // namespace kiln_credential
