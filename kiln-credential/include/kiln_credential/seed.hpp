#pragma once
// Seeding: filing one sealed identity token for one remote in tokens.toml.
//
// A seed runs in three phases: the key phase (`reserve_sealing_key`: key slot
// and the fallback key's lock file held), sealing (no lock held) and the map
// phase (token map slot and tokens.toml.lock held while the map is reloaded,
// changed and written back). It stops at the first failure with every lock
// released and returns that failure unchanged.
//
//   auto done = co_await store_identity_token("https://auth.example/repo", "alice",
//                                             token, {"example.com"});

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kiln_credential/store_error.hpp"
#include "kiln_credential/token_lookup.hpp"
#include "kiln_credential/token_map.hpp"

namespace kiln_credential {

// The root domain filed with a remote's token: the host of the remote parsed
// as an absolute URL when that host is a domain or an opaque host, the whole
// serialised URL when the host is an IP address or there is none, and the
// empty text when the remote is not a URL.
[[nodiscard]] std::string root_domain_of(std::string_view remote);

// Files `token` in `map` under `remote` (trailing slashes removed), at the
// place `locate_identity_token` finds: replaces the first token of the same
// user in the first matching remote (keeping its refresh token and its
// place), appends it to that remote otherwise, or appends a new remote.
void file_identity_token(TokenMap& map, std::string_view remote, IdentityToken token);

// Seals `token` under the store's key and files it for `user_id` under
// `remote` (trailing slashes removed), with `acceptable_root_domains`
// followed by the remote's root domain (none for a remote that is no URL).
// Side effect on the process: when a new key has to be made and the secure
// store will not take it, the key goes to the fallback file and this process
// sets `KILN_AUTH_STORE=fallback` in its own environment, which every child
// process it starts afterwards inherits (key_store.hpp). The arguments need only live until
// the returned task completes. Suspends on the store's mutexes and lock
// files; the file and secure-store accesses block the running thread.
[[nodiscard]] asio::awaitable<std::expected<void, TokenStoreError>> store_identity_token(
    std::string_view remote, std::string_view user_id, std::string_view token,
    std::vector<std::string> acceptable_root_domains);

}  // namespace kiln_credential
