#pragma once
// Reading: a user's token for a remote, opened to its plain text. The
// coroutine form, for hosts that run their own asio runtime; tokens.hpp
// has the same as a plain call for hosts that do not.
//
//   auto token = co_await read_identity_token("https://auth.example/repo", "alice");
//   if (token) use(token->view());
//   else if (token.error().is_not_found()) ...   // nothing filed for alice

#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kiln_credential/store_error.hpp"
#include "kiln_credential/token_text.hpp"

namespace kiln_credential {

// The token filed for `user_id` under `remote` (trailing slashes removed),
// opened under the store's key. Fails with `TokenNotFound` when the store,
// tokens.toml or the user's token under that remote does not exist; with an
// `Internal` error when a file cannot be read or parsed, or when the token
// opens under none of the keys this session can reach (the message says
// which homes gave none, and why). Every reachable key is tried, so a store
// left with a key in each home reads whole. Takes tokens.toml.lock around
// the read of the map, then, apart from it, the key slot and the fallback
// key's lock file around the look at the key's homes; creates and changes
// nothing. Suspends on the store's
// mutexes and lock files; the file and secure-store accesses block the
// running thread.
[[nodiscard]] asio::awaitable<std::expected<TokenText, TokenStoreError>> read_identity_token(
    std::string_view remote, std::string_view user_id);

}  // namespace kiln_credential
