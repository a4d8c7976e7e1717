// Reading a user's token, and the blocking forms of seeding and reading.

#include "kiln_credential/read.hpp"

#include <optional>

#include <fmt/format.h>

#include "kiln_credential/tokens.hpp"
#include "kiln_credential/file_lock.hpp"
#include "kiln_credential/sealing_key.hpp"
#include "kiln_credential/seed.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_credential/token_lookup.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "common/store_log.hpp"
#include "key/key_phase.hpp"
#include "sealing/sealed_token.hpp"
#include "seed/run_blocking.hpp"
#include "token_map/token_map_slot.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

// The sealed text of the user's token, read under tokens.toml.lock.
asio::awaitable<std::expected<std::string, TokenStoreError>> sealed_token_of(std::string_view remote,
                                                                             std::string_view user_id) {
  // The lock is tied to this ledger and ends when the coroutine returns. read_identity_token
  // relies on that, as it looks at the keys next and the key's lock file comes before
  // tokens.toml.lock in the store's order.
  LockLedger ledger;
  auto existing = co_await hold_existing_token_map(ledger);
  if (!existing) co_return pass_up(existing);
  // Without a folder or a file no user has a token, so this is not_found rather than a failed
  // read.
  if (!*existing) co_return std::unexpected(TokenStoreError::not_found());
  auto found = find_identity_token((*existing)->map, remote, user_id);
  if (!found) co_return pass_up(found);
  co_return (*found)->token;
}

}  // namespace

// Takes the sealed text first and looks for keys second, so a user without a stored token gets
// that answer before any key home is asked.
asio::awaitable<std::expected<TokenText, TokenStoreError>> read_identity_token(std::string_view remote,
                                                                               std::string_view user_id) {
  auto sealed = co_await sealed_token_of(remote, user_id);
  if (!sealed) co_return pass_up(sealed);
  auto reachable = co_await reachable_keys();
  if (!reachable) co_return pass_up(reachable);
  // Each token opens under the key it was sealed under: a store left with
  // two keys by an older version still reads whole where both are reachable.
  for (const SealingKey& key : reachable->keys) {
    // A key no probe can be made for is passed over like one that does not open the token, yet it
    // still counts in the message below.
    auto probe = SealedTokenProbe::create(key.key);
    if (probe && probe->opens(*sealed)) co_return open_token_text(key.key, *sealed);
  }
  // With one key and the absences a and b the bracket reads "(1 key found; a; b)", and with
  // neither key nor absence "(0 keys found)".
  auto message = fmt::format(
      "The token of {} for '{}' opens under no encryption key this session can reach ({} key{} "
      "found{}{})",
      user_id, trim_trailing_slashes(remote), reachable->keys.size(), reachable->keys.size() == 1 ? "" : "s",
      reachable->absences.empty() ? "" : "; ", fmt::join(reachable->absences, "; "));
  co_return std::unexpected(log_and_fail(message, code_of_missing_key(reachable->secure_store)));
}

// The views may point into the caller's strings because run_blocking returns only once the
// coroutine has ended. The notes of the seed are dropped on this path.
std::expected<void, TokenStoreError> seed_identity_token_blocking(
    std::string_view remote, std::string_view user_id, std::string_view token,
    std::vector<std::string> acceptable_root_domains) {
  return run_blocking(store_identity_token(remote, user_id, token, std::move(acceptable_root_domains)));
}

std::expected<TokenText, TokenStoreError> read_identity_token_blocking(std::string_view remote,
                                                                       std::string_view user_id) {
  return run_blocking(read_identity_token(remote, user_id));
}

}  // namespace kiln_credential
