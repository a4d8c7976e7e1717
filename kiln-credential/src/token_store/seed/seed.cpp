// The seed operation: the key phase, sealing and filing, all under the
// store's locks (key/key_phase.hpp).

#include "kiln_credential/seed.hpp"

#include <new>
#include <utility>

#include "kiln_credential/lock_order.hpp"
#include "kiln_credential/sealing.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "kiln_url/url.hpp"
#include "common/store_log.hpp"
#include "key/key_phase.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

std::string root_domain_of(std::string_view remote) {
  auto url = kiln_url::parse_url(remote);
  if (!url) return std::string();
  switch (url->host_kind()) {
    case kiln_url::HostKind::kDomain:
    case kiln_url::HostKind::kOpaque: return std::string(url->hostname());
    case kiln_url::HostKind::kIpv4:
    case kiln_url::HostKind::kIpv6:
    case kiln_url::HostKind::kEmpty:
    case kiln_url::HostKind::kNone: break;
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

// Everything a seed does once it holds the store's locks: the key phase,
// sealing, filing and writing the map. Blocks.
std::expected<SeedNotes, TokenStoreError> seed_holding_the_locks(std::string_view lookup_remote,
                                                                 std::string_view user_id,
                                                                 std::string_view token,
                                                                 std::vector<std::string> domains,
                                                                 SeedNotes notes) {
  auto reserved = reserve_key(std::chrono::steady_clock::now() + kSecureStoreTimeLimit);
  if (!reserved) return pass_up(reserved);
  notes.key_in_fallback_file_because = std::move(reserved->fallback_reason);
  notes.counter_skipped = std::move(reserved->counter_note);

  auto sealed = seal_user_token(reserved->key.key, reserved->key.counter, token);
  if (!sealed) return pass_up(sealed);

  IdentityToken identity_token;
  identity_token.user_id = std::string(user_id);
  identity_token.token = std::move(*sealed);
  identity_token.acceptable_root_domains = std::move(domains);
  if (auto stored = std::move(reserved->map).file_and_store(lookup_remote, std::move(identity_token));
      !stored) {
    return pass_up(stored);
  }
  return notes;
}

asio::awaitable<std::expected<SeedNotes, TokenStoreError>> seed_under_locks(
    std::string_view remote, std::string_view user_id, std::string_view token,
    std::vector<std::string> acceptable_root_domains) {
  const std::string lookup_remote(trim_trailing_slashes(remote));
  SeedNotes notes;
  // An empty root domain would match every host for a reader that compares
  // suffixes: a remote that is no URL adds none.
  if (std::string root = root_domain_of(lookup_remote); !root.empty()) {
    acceptable_root_domains.push_back(std::move(root));
  } else {
    notes.no_root_domain = true;
  }

  // Every lock is held from the key phase until the token is filed: a seed
  // that makes a new key files its token before another seed can find the
  // map without tokens and make a second one.
  LockLedger ledger;
  auto held = co_await hold_store_for_seed(ledger);
  if (!held) co_return pass_up(held);
  co_return seed_holding_the_locks(lookup_remote, user_id, token, std::move(acceptable_root_domains),
                                   std::move(notes));
}

}  // namespace

asio::awaitable<std::expected<SeedNotes, TokenStoreError>> store_identity_token_with_notes(
    std::string_view remote, std::string_view user_id, std::string_view token,
    std::vector<std::string> acceptable_root_domains) {
  // Memory that runs out is a failed seed like any other: every lock is
  // released on the way out and nothing half-done is left behind, since the
  // files are only ever replaced whole.
  try {
    co_return co_await seed_under_locks(remote, user_id, token, std::move(acceptable_root_domains));
  } catch (const std::bad_alloc&) {
  }
  constexpr std::string_view message = "Out of memory while seeding; nothing was filed";
  co_return std::unexpected(log_and_fail(message));
}

asio::awaitable<std::expected<void, TokenStoreError>> store_identity_token(
    std::string_view remote, std::string_view user_id, std::string_view token,
    std::vector<std::string> acceptable_root_domains) {
  auto seeded =
      co_await store_identity_token_with_notes(remote, user_id, token, std::move(acceptable_root_domains));
  if (!seeded) co_return pass_up(seeded);
  co_return std::expected<void, TokenStoreError>();
}

}  // namespace kiln_credential
