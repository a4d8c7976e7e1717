// The seed operation: key phase, sealing, map phase.

#include "kiln_credential/seed.hpp"

#include <utility>

#include <fmt/format.h>

#include "kiln_credential/base64.hpp"
#include "kiln_credential/file_lock.hpp"
#include "kiln_credential/key_record.hpp"
#include "kiln_credential/sealing.hpp"
#include "kiln_credential/sealing_key.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "kiln_url/url.hpp"
#include "common/store_log.hpp"
#include "token_map/token_map_slot.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

std::string root_domain_of(std::string_view remote) {
  auto url = kiln_url::parse_url(remote);
  if (!url) return std::string();
  switch (url->host_kind()) {
    case kiln_url::HostKind::kDomain:
    case kiln_url::HostKind::kOpaque:
      return std::string(url->hostname());
    case kiln_url::HostKind::kIpv4:
    case kiln_url::HostKind::kIpv6:
    case kiln_url::HostKind::kEmpty:
    case kiln_url::HostKind::kNone:
      break;
  }
  // An address, or no host name at all, says more as the whole URL.
  return url->href();
}

void file_identity_token(TokenMap& map, std::string_view remote, IdentityToken token) {
  const TokenPlace place = locate_identity_token(map, remote, token.user_id);
  if (place.token) {
    IdentityToken& existing = map.remotes[*place.remote].token[*place.token];
    token.refresh_token = std::move(existing.refresh_token);
    existing = std::move(token);
  } else if (place.remote) {
    map.remotes[*place.remote].token.push_back(std::move(token));
  } else {
    RemoteIdentity identity;
    identity.remote = std::string(trim_trailing_slashes(remote));
    identity.token.push_back(std::move(token));
    map.remotes.push_back(std::move(identity));
  }
}

namespace {

// The guard against a nonce used twice: no token in `map` may have been
// sealed under `key` with its counter. The key phase already makes that
// impossible; this keeps a future fault there from becoming a reuse. The
// first five Base64 characters of a sealed text carry 30 bits of its
// little-endian counter prefix, so only tokens that start like the counter's
// own encoding are opened, and the opened counter decides.
std::expected<void, TokenStoreError> check_counter_unused(const TokenMap& map,
                                                          const SealingKey& key) {
  const std::string head =
      encode_base64(encode_key_record(KeyRecord(key.counter, {}))).substr(0, 5);
  for (const RemoteIdentity& remote : map.remotes) {
    for (const IdentityToken& token : remote.token) {
      if (!token.token.starts_with(head)) continue;
      auto opened = open_user_token(key.key, token.token);
      if (!opened || opened->counter != key.counter) continue;
      auto message = fmt::format(
          "Refusing to file the token: counter {} of the encryption key already sealed a stored "
          "token (remote '{}', user {}); nothing was changed",
          key.counter, remote.remote, token.user_id);
      store_log(kLevelFailure, "{}", message);
      return std::unexpected(TokenStoreError::from_message(message));
    }
  }
  return {};
}

// Reloads the map under tokens.toml.lock, files the token and writes it back.
asio::awaitable<std::expected<void, TokenStoreError>> file_in_token_map(
    std::string_view remote, IdentityToken token, const SealingKey& key) {
  LockLedger ledger;
  auto held = co_await hold_token_map(ledger);
  if (!held) co_return pass_up(held);
  TokenMapSlot& slot = held->slot;

  // A missing file starts an empty map, whatever this process loaded
  // before; a file that exists but cannot be read fails the seed, since
  // writing over it would lose every token in it.
  auto loaded = load_token_map_or_empty();
  if (!loaded) co_return pass_up(loaded);
  slot.map = std::move(*loaded);

  if (auto unused = check_counter_unused(*slot.map, key); !unused) {
    co_return pass_up(unused);
  }
  file_identity_token(*slot.map, remote, std::move(token));
  co_return store_token_map(*slot.map);
}

}  // namespace

asio::awaitable<std::expected<void, TokenStoreError>> store_identity_token(
    std::string_view remote, std::string_view user_id, std::string_view token,
    std::vector<std::string> acceptable_root_domains) {
  const std::string lookup_remote(trim_trailing_slashes(remote));
  // An empty root domain would match every host for a reader that compares
  // suffixes: a remote that is no URL adds none.
  if (std::string root = root_domain_of(lookup_remote); !root.empty()) {
    acceptable_root_domains.push_back(std::move(root));
  }

  auto sealing_key = co_await reserve_sealing_key();
  if (!sealing_key) co_return pass_up(sealing_key);

  auto sealed = seal_user_token(sealing_key->key, sealing_key->counter, token);
  if (!sealed) co_return pass_up(sealed);

  IdentityToken identity_token;
  identity_token.user_id = std::string(user_id);
  identity_token.token = std::move(*sealed);
  identity_token.acceptable_root_domains = std::move(acceptable_root_domains);
  co_return co_await file_in_token_map(lookup_remote, std::move(identity_token), *sealing_key);
}

}  // namespace kiln_credential
