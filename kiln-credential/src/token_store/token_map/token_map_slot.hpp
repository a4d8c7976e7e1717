#pragma once
// The process's token map slot: the map last loaded from or stored to
// tokens.toml by this process, behind an asynchronous mutex; taking it
// together with tokens.toml.lock, and the two operations on the map that the
// key phase needs. token_map_slot.cpp implements it.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "kiln_base/async_mutex.hpp"
#include "kiln_credential/file_lock.hpp"
#include "kiln_credential/lock_order.hpp"
#include "kiln_credential/store_error.hpp"
#include "kiln_credential/token_map.hpp"

namespace kiln_credential {

struct TokenMapSlot {
  kiln_base::AsyncMutex mutex;
  std::optional<TokenMap> map;
};

// Made on first use and never destroyed.
[[nodiscard]] TokenMapSlot& token_map_slot();

// The token map slot and tokens.toml.lock, held together; released in the
// reverse order when destroyed.
struct HeldTokenMap {
  LockMark slot_mark;
  kiln_base::AsyncMutexGuard slot_guard;
  LockMark file_mark;
  FileLock file_lock;
  TokenMapSlot& slot;
};

// Takes the token map slot, then tokens.toml.lock, each entered in `ledger`
// first. Fails as `lock_store` does. Suspends on both.
[[nodiscard]] asio::awaitable<std::expected<HeldTokenMap, TokenStoreError>> hold_token_map(
    LockLedger& ledger);

// `load_token_map`, where a missing file is an empty map (the store has no
// token yet, or they were given up by moving the file away); any other
// failure is passed up, and the file stays as it is. Blocks on the file
// system; the caller holds tokens.toml.lock.
[[nodiscard]] std::expected<TokenMap, TokenStoreError> load_token_map_or_empty();

// The token map as the file holds it now, read under the slot and
// tokens.toml.lock; an empty map when there is no file. A file that cannot
// be read or parsed is an error. Suspends on the slot and the lock.
[[nodiscard]] asio::awaitable<std::expected<TokenMap, TokenStoreError>> current_token_map(
    LockLedger& ledger);

// Empties the token map for a new key, under the slot and tokens.toml.lock:
// `refusal` is asked with the number of tokens the file holds (0 when it is
// missing) and, unless it returns an error, an empty map is stored and the
// slot forgets its map. A file that cannot be read or parsed, or a refusal,
// leaves the file exactly as it is. Suspends on the slot and the lock.
[[nodiscard]] asio::awaitable<std::expected<void, TokenStoreError>> reset_token_map(
    LockLedger& ledger,
    const std::function<std::optional<TokenStoreError>(std::size_t tokens)>& refusal);

}  // namespace kiln_credential
