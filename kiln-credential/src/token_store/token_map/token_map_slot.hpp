#pragma once
// Holding the token map: the process's token map slot (store_state.hpp)
// together with tokens.toml.lock, and reading the map under them.
// token_map_slot.cpp implements it.

#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "kiln_base/async_mutex.hpp"
#include "kiln_credential/file_lock.hpp"
#include "kiln_credential/lock_order.hpp"
#include "kiln_credential/store_error.hpp"
#include "kiln_credential/token_map.hpp"

namespace kiln_credential {

// The token map slot and tokens.toml.lock, held together; released in the
// reverse order when destroyed.
struct HeldTokenMap {
  LockMark slot_mark;
  kiln_base::AsyncMutexGuard slot_guard;
  HeldFileLock file;
};

// Takes the token map slot, then tokens.toml.lock, each entered in `ledger`
// first. Fails as `lock_store` does. Suspends on both. Given `beside`, a
// held lock of a file in the store's folder, the lock file is found beside
// it (lock_file_beside): the folder is there and resolved already.
[[nodiscard]] asio::awaitable<std::expected<HeldTokenMap, TokenStoreError>> hold_token_map(
    LockLedger& ledger, const FileLock* beside = nullptr);

// The map of a store that is there, held, for the calls that read, list or
// remove and so never make a store: the token map slot and tokens.toml.lock
// (in `held`) and the map read under them.
struct ExistingTokenMap {
  HeldTokenMap held;
  TokenMap map;
};

// Looks for the store's folder (find_store_folder) and refuses it when
// others may write it (check_store_folder): they may have moved sealed
// tokens between remotes. Nothing when neither the folder nor tokens.toml
// is there; any other failure to read the map is passed up. Suspends on the
// slot and the lock file; the file accesses block.
[[nodiscard]] asio::awaitable<std::expected<std::optional<ExistingTokenMap>, TokenStoreError>>
hold_existing_token_map(LockLedger& ledger);

// `store_token_map` for a caller that holds tokens.toml.lock, whose folder
// is therefore there: a folder removed meanwhile is not made again, and the
// write fails instead of filing beside no lock.
[[nodiscard]] std::expected<void, TokenStoreError> store_held_token_map(const TokenMap& map);

// `load_token_map`, where a missing file is an empty map (the store has no
// token yet, or they were given up by moving the file away); any other
// failure is passed up, and the file stays as it is. Blocks on the file
// system; the caller holds tokens.toml.lock.
[[nodiscard]] std::expected<TokenMap, TokenStoreError> load_token_map_or_empty();

}  // namespace kiln_credential
