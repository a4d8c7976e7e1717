#pragma once
// The store's encryption key: its stored form with the nonce counter, its two
// homes (the secure store, or the fallback file beside the token map), how a
// process finds it, makes a new one, and reserves one counter value per seal.
//
// Stored form, identical in both homes: the counter as 4 bytes little-endian,
// then the key bytes (32 for every key made here), nothing else.
//
// Home selection is read afresh every time: the secure store unless
// `KILN_AUTH_STORE` is exactly "fallback". A failed secure-store write of a
// new key sets that variable in this process, so the rest of the process
// uses the file. Side effect for library users: that variable is then
// inherited by every child process this process starts.
//
// The key phase (`reserve_sealing_key`) looks in both homes, uses the record
// it finds (when both hold one, the key that opens the stored tokens, and
// the higher counter when they hold the same key), and advances the counter
// in the home where it found the record, and only there. A new key is made
// only when tokens.toml is missing or holds no token; a key that cannot be
// reached while tokens are stored fails the phase, and nothing changes. A
// record that is not exactly 36 bytes is damaged and fails the phase too.
// All secure-store calls of one phase share one deadline
// (`kSecureStoreTimeLimit`).
//
// Locks nest in one order everywhere: the key slot, then the fallback key's
// lock file (sec-kiln_encryption_key.lock), then the token map slot, then
// tokens.toml.lock. `reserve_sealing_key` holds the key slot and the fallback
// key's lock file from reading the record until the advanced counter is
// saved, so two processes never draw the same counter and never both make a
// new key.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kiln_credential/secure_store.hpp"
#include "kiln_credential/store_error.hpp"

namespace kiln_credential {

inline constexpr std::string_view kKeyName = "kiln_encryption_key";
inline constexpr std::string_view kSecureStoreService = "com.brightmoor.zel";
inline constexpr std::string_view kSecureStoreUser = "identity";
inline constexpr std::size_t kKeyLength = 32;

// The key with the counter value the next seal under it may use. A secret:
// move-only, and the key bytes are wiped when the record is destroyed.
struct KeyRecord {
  std::uint32_t counter = 0;
  std::vector<std::uint8_t> key;

  KeyRecord() = default;
  KeyRecord(std::uint32_t counter_value, std::vector<std::uint8_t> key_bytes)
      : counter(counter_value), key(std::move(key_bytes)) {}
  KeyRecord(const KeyRecord&) = delete;
  KeyRecord(KeyRecord&&) noexcept = default;
  KeyRecord& operator=(const KeyRecord&) = delete;
  KeyRecord& operator=(KeyRecord&&) noexcept = default;
  ~KeyRecord();
};

// The stored form of `record`.
[[nodiscard]] std::vector<std::uint8_t> encode_key_record(const KeyRecord& record);

// Reads a stored form. Fewer than 5 bytes is not a record ("Failed to
// decrypt user token"); otherwise every byte after the counter is the key,
// whatever their number.
[[nodiscard]] std::expected<KeyRecord, TokenStoreError> decode_key_record(
    std::span<const std::uint8_t> bytes);

// True unless `KILN_AUTH_STORE` is exactly "fallback".
[[nodiscard]] bool use_secure_store();

// The process's secure-store entry for the key, made on first use. A failure
// is logged once and remembered: the entry then counts as absent for the rest
// of the process and the fallback file is used.
[[nodiscard]] std::expected<SecureStoreEntry*, TokenStoreError> secure_store_entry();

// A new record: 32 random bytes and counter 1.
[[nodiscard]] std::expected<KeyRecord, TokenStoreError> generate_key_record();

// The stored bytes of the key record, from the secure store when it is
// selected and holds one, else from the fallback file; nothing when neither
// has one. Reads the fallback file under its lock file; a fallback file that
// exists but cannot be trusted or read (not a regular file, open to other
// users, owned by someone else, damaged) is an error, never "nothing". Suspends while waiting for that lock; the reads block.
[[nodiscard]] asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TokenStoreError>>
load_key_record();

// Stores `record` (an encoded record) in the secure store when it is selected
// and takes the write, else in the fallback file (replaced whole, under its
// lock file, mode 0600), and hands the same bytes back.
[[nodiscard]] asio::awaitable<std::expected<std::vector<std::uint8_t>, TokenStoreError>>
save_key_record(std::vector<std::uint8_t> record);

// A copy of the key and the counter value reserved for one seal. The key
// bytes are wiped when it is destroyed.
struct SealingKey {
  std::vector<std::uint8_t> key;
  std::uint32_t counter = 0;

  SealingKey() = default;
  SealingKey(SealingKey&&) noexcept = default;
  SealingKey& operator=(SealingKey&&) noexcept = default;
  ~SealingKey();
};

// The key phase of a seed: finds the key (or, when no token is stored, makes
// one and empties the token map), saves the record with the counter advanced
// by one in the home it came from, and returns the key with the counter
// value before the advance. Refuses, saving nothing, when the counter has
// reached its last value, when the key cannot be found while tokens are
// stored, and when a stored record is damaged. Suspends on the key slot and
// the lock files; the secure store's calls block for 5 s at the most.
[[nodiscard]] asio::awaitable<std::expected<SealingKey, TokenStoreError>> reserve_sealing_key();

// The key the store uses now, for reading tokens: found as the key phase
// finds it (both homes, the same choice between them), remembered for the
// rest of the process, never advanced and never made. Fails with
// `TokenNotFound` when the store's folder does not exist, and with an
// `Internal` error naming where it looked when no key is stored. The
// returned counter is the next one a seal would use. Suspends on the key
// slot and the fallback key's lock file; the secure store's calls block for
// 5 s at the most.
[[nodiscard]] asio::awaitable<std::expected<SealingKey, TokenStoreError>> current_key();

}  // namespace kiln_credential
