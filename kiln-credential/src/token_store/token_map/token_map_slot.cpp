// The process's token map slot, and reading or emptying the map under it.

#include "token_map/token_map_slot.hpp"

#include <utility>

#include "kiln_error_set/pass_up.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

std::size_t count_tokens(const TokenMap& map) {
  std::size_t count = 0;
  for (const RemoteIdentity& remote : map.remotes) count += remote.token.size();
  return count;
}

}  // namespace

TokenMapSlot& token_map_slot() {
  static TokenMapSlot* const slot = new TokenMapSlot;
  return *slot;
}

asio::awaitable<std::expected<HeldTokenMap, TokenStoreError>> hold_token_map(LockLedger& ledger) {
  TokenMapSlot& slot = token_map_slot();
  LockMark slot_mark = ledger.enter(LockRank::kTokenMapSlot);
  auto slot_guard = co_await slot.mutex.lock();
  LockMark file_mark = ledger.enter(LockRank::kTokenMapLock);
  auto file_lock = co_await lock_store();
  if (!file_lock) co_return pass_up(file_lock);
  co_return HeldTokenMap{std::move(slot_mark), std::move(slot_guard), std::move(file_mark),
                         std::move(*file_lock), slot};
}

std::expected<TokenMap, TokenStoreError> load_token_map_or_empty() {
  auto loaded = load_token_map();
  if (!loaded && is_missing_token_map(loaded.error())) return TokenMap{};
  return loaded;
}

asio::awaitable<std::expected<TokenMap, TokenStoreError>> current_token_map(LockLedger& ledger) {
  auto held = co_await hold_token_map(ledger);
  if (!held) co_return pass_up(held);
  co_return load_token_map_or_empty();
}

asio::awaitable<std::expected<void, TokenStoreError>> reset_token_map(
    LockLedger& ledger,
    const std::function<std::optional<TokenStoreError>(std::size_t tokens)>& refusal) {
  auto held = co_await hold_token_map(ledger);
  if (!held) co_return pass_up(held);
  auto loaded = load_token_map_or_empty();
  if (!loaded) co_return pass_up(loaded);
  if (auto refused = refusal(count_tokens(*loaded))) {
    co_return std::unexpected(std::move(*refused));
  }
  if (auto stored = store_token_map(TokenMap{}); !stored) co_return pass_up(stored);
  held->slot.map.reset();
  co_return std::expected<void, TokenStoreError>();
}

}  // namespace kiln_credential
