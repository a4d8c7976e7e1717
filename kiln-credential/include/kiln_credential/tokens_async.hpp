#pragma once
// Listing, removing and looking at the store as coroutines, for hosts that
// run their own asio runtime; tokens.hpp has them as plain blocking calls
// and holds the types. Seeding and reading are in seed.hpp and read.hpp.
//
//   auto listing = co_await list_identity_tokens();
//   for (const TokenEntry& entry : listing->tokens) show(entry.remote, entry.user_id);
//
// Each suspends on the store's mutexes and lock files; the file and
// secure-store accesses block the running thread. Thread-safe as the blocking
// forms are.

#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kiln_credential/store_error.hpp"
#include "kiln_credential/tokens.hpp"

namespace kiln_credential {

// `list_identity_tokens_blocking`. Takes tokens.toml.lock around the read of
// the map, then, apart from it, the key slot and the fallback key's lock
// file around the look at the key's homes.
[[nodiscard]] asio::awaitable<std::expected<TokenListing, TokenStoreError>> list_identity_tokens();

// `remove_identity_token_blocking`. Takes the token map slot and
// tokens.toml.lock around the read and the rewrite of the map.
[[nodiscard]] asio::awaitable<std::expected<void, TokenStoreError>> remove_identity_token(
    std::string_view remote, std::string_view user_id);

// `store_status_blocking`. Takes the locks `list_identity_tokens` takes.
[[nodiscard]] asio::awaitable<std::expected<StoreStatus, TokenStoreError>> store_status();

}  // namespace kiln_credential
