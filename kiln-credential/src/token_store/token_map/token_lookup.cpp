// Finding a user's token in a token map.

#include "kiln_credential/token_lookup.hpp"

namespace kiln_credential {

// Drops every slash at the end, so "host/a//" becomes "host/a" and "/" becomes empty; the result
// still views the caller's text.
std::string_view trim_trailing_slashes(std::string_view remote) noexcept {
  while (remote.ends_with('/')) remote.remove_suffix(1);
  return remote;
}

TokenPlace locate_identity_token(const TokenMap& map, std::string_view remote,
                                 std::string_view user_id) noexcept {
  // Only the argument is trimmed: a remote stored with a trailing slash never matches.
  const std::string_view wanted = trim_trailing_slashes(remote);
  TokenPlace place;
  for (std::size_t r = 0; r < map.remotes.size(); ++r) {
    if (map.remotes[r].remote != wanted) continue;
    // Set before the token search, so an unknown user still yields the remote's index.
    place.remote = r;
    const auto& tokens = map.remotes[r].token;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      if (tokens[t].user_id == user_id) {
        place.token = t;
        break;
      }
    }
    // The first matching remote decides; a later duplicate is not searched.
    break;
  }
  return place;
}

std::expected<const IdentityToken*, TokenStoreError> find_identity_token(const TokenMap& map,
                                                                         std::string_view remote,
                                                                         std::string_view user_id) {
  const TokenPlace place = locate_identity_token(map, remote, user_id);
  if (!place.token) return std::unexpected(TokenStoreError::not_found());
  // A set token implies a set remote. The pointer is into `map`, which must outlive it unchanged.
  return &map.remotes[*place.remote].token[*place.token];
}

}  // namespace kiln_credential
