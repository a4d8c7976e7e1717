#pragma once
// Finding a user's token in a token map: the one rule every reader and the
// seed share. A remote matches when its text equals the asked remote with
// its trailing slashes removed, byte for byte; within the first matching
// remote, the first token of the user counts. Later duplicates (which the
// seed never makes, but other tools may) are shadowed.
//
//   auto found = find_identity_token(map, "https://auth.example/repo/", "alice");
//   if (!found) ...                       // TokenNotFound
//   std::string_view sealed = (*found)->token;

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "kiln_credential/store_error.hpp"
#include "kiln_credential/token_map.hpp"

namespace kiln_credential {

// `remote` without its trailing slashes. A "/" byte never occurs inside a
// multi-byte UTF-8 sequence, so trimming bytes trims whole characters.
[[nodiscard]] std::string_view trim_trailing_slashes(std::string_view remote) noexcept;

// Where a user's token is in a map, as indices: the remote that holds the
// user's tokens (none when no remote matches) and the user's token in its
// list (none when the remote holds none).
struct TokenPlace {
  std::optional<std::size_t> remote;
  std::optional<std::size_t> token;
};

// The place of `user_id`'s token under `remote` (trimmed here) in `map`.
[[nodiscard]] TokenPlace locate_identity_token(const TokenMap& map, std::string_view remote,
                                               std::string_view user_id) noexcept;

// The token filed for `user_id` under `remote`, or `TokenNotFound`. The
// pointer lives as long as `map` is not changed.
[[nodiscard]] std::expected<const IdentityToken*, TokenStoreError> find_identity_token(
    const TokenMap& map, std::string_view remote, std::string_view user_id);

}  // namespace kiln_credential
