// Listing and removing stored tokens, with their blocking forms.

#include <algorithm>
#include <filesystem>
#include <utility>

#include "kiln_credential/store_paths.hpp"
#include "kiln_credential/token_lookup.hpp"
#include "kiln_credential/tokens_async.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "key/key_phase.hpp"
#include "sealing/sealed_token.hpp"
#include "seed/run_blocking.hpp"
#include "token_map/token_map_slot.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

// The map as tokens.toml holds it, read under its lock, which is released
// on return; empty when neither the store's folder nor the file exists
// (reading makes neither).
asio::awaitable<std::expected<TokenMap, TokenStoreError>> read_map() {
  LockLedger ledger;
  auto existing = co_await hold_existing_token_map(ledger);
  if (!existing) co_return pass_up(existing);
  if (!*existing) co_return TokenMap{};
  co_return std::move((*existing)->map);
}

}  // namespace

asio::awaitable<std::expected<TokenListing, TokenStoreError>> list_identity_tokens() {
  auto path = token_map_path(PathCreation::kLookUp);
  if (!path) co_return pass_up(path);
  TokenListing listing;
  listing.token_map = std::move(*path);
  auto map = co_await read_map();
  if (!map) co_return pass_up(map);
  if (map->remotes.empty()) co_return listing;

  // The map is read and its lock released before the keys are looked at:
  // the key's lock file comes before tokens.toml.lock in the store's order.
  auto seen = co_await look_at_key_homes();
  if (!seen) co_return pass_up(seen);
  ReachableKeys reachable = reachable_keys(*seen);
  std::vector<SealedTokenProbe> probes;
  for (const SealingKey& key : reachable.keys) {
    if (auto probe = SealedTokenProbe::create(key.key)) probes.push_back(std::move(*probe));
  }
  listing.absences = std::move(reachable.absences);
  for (RemoteIdentity& remote : map->remotes) {
    for (IdentityToken& token : remote.token) {
      TokenEntry entry;
      entry.remote = remote.remote;
      entry.user_id = std::move(token.user_id);
      entry.acceptable_root_domains = std::move(token.acceptable_root_domains);
      entry.counter = sealed_token_counter(token.token);
      entry.opens = std::any_of(probes.begin(), probes.end(), [&](SealedTokenProbe& probe) {
        return probe.opens(token.token).has_value();
      });
      entry.has_refresh_token = token.refresh_token.has_value();
      listing.tokens.push_back(std::move(entry));
    }
  }
  co_return listing;
}

asio::awaitable<std::expected<void, TokenStoreError>> remove_identity_token(std::string_view remote,
                                                                            std::string_view user_id) {
  // The map's lock is held from the read until the rewrite is in place.
  LockLedger ledger;
  auto existing = co_await hold_existing_token_map(ledger);
  if (!existing) co_return pass_up(existing);
  if (!*existing) co_return std::unexpected(TokenStoreError::not_found());
  TokenMap* map = &(*existing)->map;
  const TokenPlace place = locate_identity_token(*map, remote, user_id);
  if (!place.token) co_return std::unexpected(TokenStoreError::not_found());
  auto& tokens = map->remotes[*place.remote].token;
  tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(*place.token));
  if (tokens.empty()) map->remotes.erase(map->remotes.begin() + static_cast<std::ptrdiff_t>(*place.remote));
  co_return store_held_token_map(*map);
}

std::expected<TokenListing, TokenStoreError> list_identity_tokens_blocking() {
  return run_blocking(list_identity_tokens());
}

std::expected<void, TokenStoreError> remove_identity_token_blocking(std::string_view remote,
                                                                    std::string_view user_id) {
  return run_blocking(remove_identity_token(remote, user_id));
}

}  // namespace kiln_credential
