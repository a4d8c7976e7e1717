#pragma once
// Reserving the key and one counter value for one seal: the key phase of a
// seed, and the key a reader uses. Built on the record (key_record.hpp) and
// its homes (key_store.hpp).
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
// `reserve_sealing_key` holds the key slot and the fallback key's lock file
// from reading the record until the advanced counter is saved, so two
// processes never draw the same counter and never both make a new key. The
// order in which the store's locks nest is stated once, in lock_order.hpp.

#include <cstdint>
#include <expected>
#include <vector>

#include <asio/awaitable.hpp>

#include "kiln_credential/store_error.hpp"

namespace kiln_credential {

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
