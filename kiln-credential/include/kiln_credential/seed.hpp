#pragma once
// Seeding: filing one sealed identity token for one remote in tokens.toml.
//
// A seed takes the store's locks in their order (the key slot, the fallback
// key's lock file, the token map slot, tokens.toml.lock), looks at what the
// key's homes and tokens.toml hold, decides which key and counter to use
// (or makes a new key, or refuses), saves the advanced counter, seals,
// files the token into the map and writes it back, and only then releases
// the locks. It stops at the first failure with every lock released and
// returns that failure unchanged.
//
//   auto done = co_await store_identity_token("https://auth.example/repo", "alice",
//                                             token, {"example.com"});

#include <expected>
#include <optional>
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
// When a new key has to be made and the secure store will not take it, the
// key goes to the fallback file and the rest of this process keeps it there
// (key_store.hpp). Running out of memory is a failure like any other. The
// arguments need only live until the returned task completes. Suspends on
// the store's mutexes and lock files; the file and secure-store accesses
// block the running thread. Thread-safe: calls from any threads of the
// process are put one after the other.
[[nodiscard]] asio::awaitable<std::expected<void, TokenStoreError>> store_identity_token(
    std::string_view remote, std::string_view user_id, std::string_view token,
    std::vector<std::string> acceptable_root_domains);

// What a successful seed did that its user should know.
struct SeedNotes {
  // A new key was made and went to the fallback file although the secure
  // store was selected; why, as a clause.
  std::optional<std::string> key_in_fallback_file_because;
  // The key's counter was moved past tokens already sealed under it (a key
  // restored from an older copy); what happened, as a clause.
  std::optional<std::string> counter_skipped;
  // The remote is not a URL with a host, so no root domain was filed.
  bool no_root_domain = false;
};

// `store_identity_token`, with what the seed did that its user should know.
[[nodiscard]] asio::awaitable<std::expected<SeedNotes, TokenStoreError>> store_identity_token_with_notes(
    std::string_view remote, std::string_view user_id, std::string_view token,
    std::vector<std::string> acceptable_root_domains);

}  // namespace kiln_credential
