// Holding the token map slot and tokens.toml.lock, and reading the map
// under them.

#include "token_map/token_map_slot.hpp"

#include <utility>

#include "kiln_error_set/pass_up.hpp"
#include "common/store_state.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

asio::awaitable<std::expected<HeldTokenMap, TokenStoreError>> hold_token_map(LockLedger& ledger) {
  LockMark slot_mark = ledger.enter(LockRank::kTokenMapSlot);
  auto slot_guard = co_await store_state().token_map_slot.lock();
  LockMark file_mark = ledger.enter(LockRank::kTokenMapLock);
  auto file_lock = co_await lock_store();
  if (!file_lock) co_return pass_up(file_lock);
  co_return HeldTokenMap{std::move(slot_mark), std::move(slot_guard), std::move(file_mark),
                         std::move(*file_lock)};
}

std::expected<TokenMap, TokenStoreError> load_token_map_or_empty() {
  auto loaded = load_token_map();
  if (!loaded && is_missing_token_map(loaded.error())) return TokenMap{};
  return loaded;
}

}  // namespace kiln_credential
