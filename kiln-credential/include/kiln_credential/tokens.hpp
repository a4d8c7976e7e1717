#pragma once
// The store as plain blocking calls: seed, read, list, remove, and a look at
// the whole store, for hosts without an asio runtime of their own (a
// command-line tool, a plugin of a synchronous program). This header
// includes no asio; tokens_async.hpp, seed.hpp and read.hpp have the same
// calls as coroutines, for hosts that run asio.
//
//   auto token = kiln_credential::read_identity_token_blocking("https://auth.example/repo", "alice");
//   if (token) use(token->view());
//   else if (token.error().code() == StoreErrorCode::kKeyringLocked) ask_to_unlock();
//   else report(token.error().display());
//
// Each call builds a single-threaded runtime, runs the coroutine form on it
// and returns when it is done; it must not be called from inside a
// runtime's task. Every call is thread-safe: calls from threads of one
// process are put one after the other by the store's mutexes, and calls
// from other processes by its lock files. A failure is a `TokenStoreError`
// whose `code()` says what went wrong (store_error.hpp) and whose
// `display()` says it to a person.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln_credential/store_error.hpp"
#include "kiln_credential/token_text.hpp"

namespace kiln_credential {

// One stored token as a listing shows it: never its text.
struct TokenEntry {
  std::string remote;
  std::string user_id;
  std::vector<std::string> acceptable_root_domains;
  // The counter the token was sealed at, read from its sealed text; none
  // when the stored text is not a sealed token.
  std::optional<std::uint32_t> counter;
  // Whether it opens under a key this session can reach.
  bool opens = false;
  // Whether a refresh token is filed with it.
  bool has_refresh_token = false;
};

// Every stored token, in the file's order.
struct TokenListing {
  std::filesystem::path token_map;
  std::vector<TokenEntry> tokens;
  // Why a key home gave no key, one clause each ("the secure store: ...");
  // says why tokens that do not open could not be opened.
  std::vector<std::string> absences;
};

// What one home of the store's key holds.
struct KeyHomeStatus {
  enum class State {
    kHoldsKey,     // a usable key record
    kNoKey,        // asked, and nothing is there
    kNotAsked,     // the secure store is switched off (KILN_AUTH_STORE=fallback)
    kUnreachable,  // could not be asked (no session bus, no service, no answer)
    kLocked,       // answered and withheld it (a locked keyring)
    kRefused,      // something is there and is refused: damaged, a link, another owner's
  };
  State state = State::kNoKey;
  // "the secure store", or the fallback file's path.
  std::string where;
  // For anything but `kHoldsKey`: what was found or what came back, as a
  // clause ("not present", "No matching entry found in secure storage").
  std::string detail;
  // For `kHoldsKey`: the next counter the key will seal at, and how many
  // stored tokens open under it.
  std::uint32_t counter = 0;
  std::size_t tokens_opening = 0;
};

// The whole store at a glance, for a person (`kiln-tokens status`) or a
// program deciding whether a seed or a read can work.
struct StoreStatus {
  std::filesystem::path folder;
  bool folder_exists = false;
  std::filesystem::path token_map;
  bool token_map_exists = false;
  // It is there and cannot be read as a token map (the problem says why).
  bool token_map_unreadable = false;
  std::size_t remotes = 0;
  std::size_t tokens = 0;
  // Tokens that open under a key this session can reach.
  std::size_t tokens_opening = 0;
  KeyHomeStatus secure_store;
  KeyHomeStatus fallback_file;
  // Both homes hold a record, and not of the same key.
  bool two_keys = false;
  // What is wrong, one sentence each with what to do about it: permissions,
  // an unreadable map, tokens no reachable key opens, two keys.
  std::vector<std::string> problems;

  // A store with at least one token, every token opening, and nothing wrong.
  [[nodiscard]] bool all_well() const noexcept {
    return problems.empty() && tokens > 0 && tokens_opening == tokens;
  }
};

// Seals `token` and files it for `user_id` under `remote` (seed.hpp,
// `store_identity_token`).
[[nodiscard]] std::expected<void, TokenStoreError> seed_identity_token_blocking(
    std::string_view remote, std::string_view user_id, std::string_view token,
    std::vector<std::string> acceptable_root_domains);

// The plain text of `user_id`'s token under `remote` (read.hpp,
// `read_identity_token`); `kNotFound` when none is filed.
[[nodiscard]] std::expected<TokenText, TokenStoreError> read_identity_token_blocking(
    std::string_view remote, std::string_view user_id);

// Every stored token, and whether each opens. A store or tokens.toml that
// does not exist lists nothing, and makes nothing; in a store that exists,
// the only files it may create are the lock files it takes (empty).
[[nodiscard]] std::expected<TokenListing, TokenStoreError> list_identity_tokens_blocking();

// Removes `user_id`'s token under `remote` (trailing slashes removed): the
// one `read_identity_token_blocking` would open. Every other entry stays; a
// remote left without tokens goes. tokens.toml is replaced whole and
// durably under its lock file. `kNotFound` when there is no such token, and
// then nothing changes. The key is neither read nor changed.
[[nodiscard]] std::expected<void, TokenStoreError> remove_identity_token_blocking(std::string_view remote,
                                                                                  std::string_view user_id);

// Where the store is, where its key lives, how many tokens it holds and
// whether they open, and what is wrong. Changes nothing; makes nothing where
// there is no store, and no file but the lock files it takes where there is
// one. Fails only when the store's folder cannot be found at all.
[[nodiscard]] std::expected<StoreStatus, TokenStoreError> store_status_blocking();

}  // namespace kiln_credential
