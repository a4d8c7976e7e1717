// Holding the token map slot and tokens.toml.lock, and reading the map
// under them.

#include "token_map/token_map_slot.hpp"

#include <utility>

#include "kiln_credential/store_paths.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "common/store_state.hpp"
#include "paths/store_folder.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

// tokens.toml.lock, found from the map's path.
asio::awaitable<std::expected<HeldFileLock, TokenStoreError>> lock_token_map_file(LockLedger& ledger) {
  auto path = token_map_path(PathCreation::kCreate);
  if (!path) co_return pass_up(path);
  co_return co_await lock_file(ledger, LockRank::kTokenMapLock, std::move(*path));
}

}  // namespace

asio::awaitable<std::expected<HeldTokenMap, TokenStoreError>> hold_token_map(LockLedger& ledger,
                                                                             const FileLock* beside) {
  LockMark slot_mark = ledger.enter(LockRank::kTokenMapSlot);
  auto slot_guard = co_await store_state().token_map_slot.lock();
  // Each await a statement of its own: g++ 12 destroys the result of an
  // await inside a conditional expression twice, which here released the
  // lock at once and closed its descriptor again later.
  if (beside != nullptr) {
    auto file = co_await lock_file_beside(ledger, LockRank::kTokenMapLock, *beside, kTokenMapFileName);
    if (!file) co_return pass_up(file);
    co_return HeldTokenMap{std::move(slot_mark), std::move(slot_guard), std::move(*file)};
  }
  auto file = co_await lock_token_map_file(ledger);
  if (!file) co_return pass_up(file);
  co_return HeldTokenMap{std::move(slot_mark), std::move(slot_guard), std::move(*file)};
}

asio::awaitable<std::expected<std::optional<ExistingTokenMap>, TokenStoreError>> hold_existing_token_map(
    LockLedger& ledger) {
  auto base = base_path(PathCreation::kLookUp);
  if (!base) co_return pass_up(base);
  auto there = find_store_folder(*base);
  if (!there) co_return pass_up(there);
  if (!*there) co_return std::nullopt;
  if (auto safe = check_store_folder(*base); !safe) co_return pass_up(safe);

  auto held = co_await hold_token_map(ledger);
  if (!held) co_return pass_up(held);
  auto map = load_token_map();
  if (!map) {
    if (is_missing_token_map(map.error())) co_return std::nullopt;
    co_return pass_up(map);
  }
  co_return ExistingTokenMap{std::move(*held), std::move(*map)};
}

std::expected<TokenMap, TokenStoreError> load_token_map_or_empty() {
  auto loaded = load_token_map();
  if (!loaded && is_missing_token_map(loaded.error())) return TokenMap{};
  return loaded;
}

}  // namespace kiln_credential
