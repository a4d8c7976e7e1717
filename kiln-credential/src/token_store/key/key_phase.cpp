// The key phase of a seed: finding the key record in its home (or making a
// new one when that cannot lose a token), and reserving one counter value.
//
// What it guarantees, across processes and across sessions that reach
// different homes (a desktop with its keyring, an ssh login without one):
// - a record is advanced where it was found, and nowhere else, so the two
//   homes can never hold one key at two counters that both move on;
// - a new key, which makes every stored token unreadable, is made only when
//   tokens.toml is missing or holds no token; a key that could not be reached
//   is never taken for one that does not exist;
// - one deadline covers every secure-store call of the phase.

#include <algorithm>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "kiln_base/async_mutex.hpp"
#include "kiln_base/environment.hpp"
#include "kiln_credential/file_lock.hpp"
#include "kiln_credential/key_record.hpp"
#include "kiln_credential/key_store.hpp"
#include "kiln_credential/lock_order.hpp"
#include "kiln_credential/sealing.hpp"
#include "kiln_credential/sealing_key.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_credential/token_map.hpp"
#include "kiln_credential/wipe.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "common/store_log.hpp"
#include "key/key_homes.hpp"
#include "key/key_state_testing.hpp"
#include "token_map/token_map_slot.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

constexpr std::string_view kCounterSaveError =
    "Failed to save the encryption key's advanced counter in secure storage";
constexpr std::string_view kCounterReadError =
    "Failed to read the encryption key's counter from secure storage";

struct KeySlot {
  kiln_base::AsyncMutex mutex;
  std::optional<KeyRecord> record;
  KeyHome home = KeyHome::kSecureStore;
};

KeySlot& key_slot() {
  static KeySlot* const slot = new KeySlot;
  return *slot;
}

using Done = std::expected<void, TokenStoreError>;

// What a search of both homes found.
struct KeySearch {
  std::optional<KeyRecord> record;
  KeyHome home = KeyHome::kSecureStore;
  // Where the key was looked for and what each place said.
  std::vector<std::string> places;
  // The secure store's failure, when it did not say "no entry".
  std::optional<SecureStoreError> secure_store_failure;
};

// True when some token of `map` opens under `key`.
bool opens_a_token(const TokenMap& map, std::span<const std::uint8_t> key) {
  for (const RemoteIdentity& remote : map.remotes) {
    for (const IdentityToken& token : remote.token) {
      if (open_user_token(key, token.token)) return true;
    }
  }
  return false;
}

// Both homes hold a record and the keys differ: a session that could not
// reach one home made a key in the other. The key that opens the stored
// tokens is the store's; with no token to tell, the secure store's wins.
asio::awaitable<std::expected<KeyHome, TokenStoreError>> home_whose_key_opens_the_map(
    LockLedger& ledger, const KeyRecord& secure, const KeyRecord& file) {
  auto map = co_await current_token_map(ledger);
  if (!map) co_return pass_up(map);
  if (opens_a_token(*map, secure.key) || !opens_a_token(*map, file.key)) {
    store_log(kLevelNotice,
              "The secure store and the fallback file hold different keys; the secure store's is used");
    co_return KeyHome::kSecureStore;
  }
  store_log(kLevelNotice,
            "The secure store and the fallback file hold different keys; the fallback file's opens "
            "the stored tokens and is used");
  co_return KeyHome::kFallbackFile;
}

// What each home holds, read in one pass.
struct HomeRecords {
  std::optional<KeyRecord> secure;
  std::optional<KeyRecord> file;
  KeySearch search;  // places and the secure store's failure; no record yet
};

std::expected<HomeRecords, TokenStoreError> read_both_homes(SecureStoreDeadline deadline) {
  HomeRecords homes;
  HomeLook secure = look_in_secure_store(deadline);
  if (secure.bytes) {
    auto decoded = decode_usable_record(*secure.bytes, describe_home(KeyHome::kSecureStore));
    if (!decoded) return pass_up(decoded);
    homes.secure = std::move(*decoded);
  } else {
    homes.search.places.push_back(std::move(secure.absence));
    homes.search.secure_store_failure = std::move(secure.failure);
  }

  auto file = look_in_fallback_file();
  if (!file) return pass_up(file);
  if (file->bytes) {
    auto decoded = decode_usable_record(*file->bytes, describe_home(KeyHome::kFallbackFile));
    if (!decoded) return pass_up(decoded);
    homes.file = std::move(*decoded);
  } else {
    homes.search.places.push_back(std::move(file->absence));
  }
  return homes;
}

// Looks in both homes and settles which record the store uses.
asio::awaitable<std::expected<KeySearch, TokenStoreError>> search_key(
    LockLedger& ledger, SecureStoreDeadline deadline) {
  auto homes = read_both_homes(deadline);
  if (!homes) co_return pass_up(homes);
  KeySearch& search = homes->search;
  std::optional<KeyRecord>& secure = homes->secure;
  std::optional<KeyRecord>& file = homes->file;
  if (secure && file && secure->key != file->key) {
    auto home = co_await home_whose_key_opens_the_map(ledger, *secure, *file);
    if (!home) co_return pass_up(home);
    search.home = *home;
    search.record = std::move(*home == KeyHome::kSecureStore ? secure : file);
  } else if (secure) {
    // One key in both homes (left so by an older version of the store): no
    // counter that either home has handed out may come again.
    if (file) secure->counter = std::max(secure->counter, file->counter);
    search.home = KeyHome::kSecureStore;
    search.record = std::move(secure);
  } else if (file) {
    search.home = KeyHome::kFallbackFile;
    search.record = std::move(file);
  }
  co_return std::move(search);
}

// Why no new key may be made, and what the user can do about it.
TokenStoreError no_key_over_tokens(const KeySearch& search, std::size_t tokens) {
  std::string advice;
  if (!use_secure_store()) {
    advice = "If the key is in the secure store, seed without KILN_AUTH_STORE=fallback";
  } else if (search.secure_store_failure &&
             search.secure_store_failure->kind() == SecureStoreError::Kind::kNoStorageAccess) {
    advice = "Seed where the keyring can be reached (a desktop session with its session bus)";
  } else if (search.secure_store_failure) {
    advice = "Unlock the keyring (or mend what the secure store reports) and seed again";
  } else {
    advice = "If you have a copy of the key, put it back in the secure store or the fallback file";
  }
  auto path = token_map_path(PathCreation::kLookUp);
  const std::string map_name = path ? fmt::format("\"{}\"", path->string()) : std::string("tokens.toml");
  std::string held = tokens == 0
                         ? "the secure store may hold the key but did not hand it over"
                         : fmt::format("{} holds {} token{} that only that key opens", map_name,
                                       tokens, tokens == 1 ? "" : "s");
  auto message = fmt::format(
      "Encryption key not found, and a new key is not made: {}. Looked in {}. {}; or, to start "
      "a new store, move {} away, which gives up the tokens in it",
      held, fmt::join(search.places, "; "), advice, map_name);
  store_log(kLevelFailure, "{}", message);
  return TokenStoreError::from_message(message);
}

// Empties the token map for a new key, after checking under its lock that
// that loses nothing: the map must be missing or hold no token. A file that
// cannot be read or parsed is left exactly as it is.
asio::awaitable<Done> reset_tokens_for_new_key(LockLedger& ledger, const KeySearch& search) {
  // A secure store that answered but would not hand over a key may well
  // hold one; a new key then is only a plain-text copy of a second key.
  const bool secure_store_refused =
      search.secure_store_failure &&
      search.secure_store_failure->kind() != SecureStoreError::Kind::kNoStorageAccess;
  // Named before the await: g++ 12 destroys a temporary with captures that
  // is made inside a co_await expression twice.
  const std::function<std::optional<TokenStoreError>(std::size_t)> refusal =
      [&](std::size_t tokens) -> std::optional<TokenStoreError> {
    if (tokens > 0 || secure_store_refused) return no_key_over_tokens(search, tokens);
    return std::nullopt;
  };
  co_return co_await reset_token_map(ledger, refusal);
}

// Saves a new record in the first home that takes it: the secure store when
// selected, else (or when it refuses) the fallback file, switching the rest
// of the process to the file.
std::expected<KeyHome, TokenStoreError> save_new_record(std::span<const std::uint8_t> record,
                                                        SecureStoreDeadline deadline) {
  if (use_secure_store()) {
    if (auto entry = secure_store_entry()) {
      auto written = (*entry)->set_secret(record, deadline);
      if (written) return KeyHome::kSecureStore;
      store_log(kLevelFailure, "{}: {}", kPlainTextWarning, written.error().display());
      kiln_base::set_env("KILN_AUTH_STORE", "fallback");
    }
  }
  if (auto written = write_fallback_file(record); !written) return pass_up(written);
  return KeyHome::kFallbackFile;
}

// Saves `record` in `home`, and only there.
Done save_in_home(KeyHome home, std::span<const std::uint8_t> record, SecureStoreDeadline deadline) {
  if (home == KeyHome::kFallbackFile) return write_fallback_file(record);
  auto entry = secure_store_entry();
  if (!entry) return pass_up(entry);
  auto written = (*entry)->set_secret(record, deadline);
  if (written) return Done();
  return std::unexpected(log_and_wrap(kLevelFailure, std::move(written.error()), kCounterSaveError));
}

asio::awaitable<Done> fill_key_slot(LockLedger& ledger, KeySlot& slot,
                                    SecureStoreDeadline deadline) {
  auto search = co_await search_key(ledger, deadline);
  if (!search) co_return pass_up(search);
  if (search->record) {
    slot.record = std::move(search->record);
    slot.home = search->home;
    co_return Done();
  }

  store_log(kLevelNotice,
            "Encryption key not found in secure store or fallback, generate new key and reset tokens");
  auto generated = generate_key_record();
  if (!generated) co_return pass_up(generated);
  if (auto reset = co_await reset_tokens_for_new_key(ledger, *search); !reset) {
    co_return pass_up(reset);
  }
  std::vector<std::uint8_t> encoded = encode_key_record(*generated);
  auto home = save_new_record(encoded, deadline);
  wipe(encoded);
  if (!home) co_return pass_up(home);
  slot.record = std::move(*generated);
  slot.home = *home;
  co_return Done();
}

// Another process may have advanced the stored counter since this process
// filled its slot; never draw a value below it. A home that now holds
// another key means another tool made a new one: sealing under the old key
// would mix two keys in one map.
Done catch_up_counter(KeySlot& slot, SecureStoreDeadline deadline) {
  std::optional<std::vector<std::uint8_t>> bytes;
  if (slot.home == KeyHome::kSecureStore) {
    auto entry = secure_store_entry();
    if (!entry) return pass_up(entry);
    auto secret = (*entry)->get_secret(deadline);
    if (!secret && secret.error().kind() != SecureStoreError::Kind::kNoEntry) {
      return std::unexpected(log_and_wrap(kLevelFailure, std::move(secret.error()), kCounterReadError));
    }
    if (secret) bytes = std::move(*secret);
  } else {
    auto look = look_in_fallback_file();
    if (!look) return pass_up(look);
    bytes = std::move(look->bytes);
  }
  if (!bytes) return Done();  // removed meanwhile: the save puts it back
  auto stored = decode_usable_record(*bytes, describe_home(slot.home));
  wipe(*bytes);
  if (!stored) return pass_up(stored);
  if (stored->key != slot.record->key) {
    auto message = fmt::format(
        "The encryption key in {} was replaced while this process was running; start it again",
        describe_home(slot.home));
    store_log(kLevelFailure, "{}", message);
    return std::unexpected(TokenStoreError::from_message(message));
  }
  slot.record->counter = std::max(slot.record->counter, stored->counter);
  return Done();
}

}  // namespace

asio::awaitable<std::expected<SealingKey, TokenStoreError>> reserve_sealing_key() {
  KeySlot& slot = key_slot();
  LockLedger ledger;
  LockMark slot_mark = ledger.enter(LockRank::kKeySlot);
  auto slot_guard = co_await slot.mutex.lock();

  // One lock file for the whole phase, so that reading the counter and saving
  // its advance (or making a new key) is one step for every process.
  auto path = fallback_path(PathCreation::kCreate);
  if (!path) co_return pass_up(path);
  LockMark phase_mark = ledger.enter(LockRank::kKeyFileLock);
  auto phase_lock = co_await lock_file(*path);
  if (!phase_lock) co_return pass_up(phase_lock);

  // Waiting for the locks is not the secure store's time.
  const SecureStoreDeadline deadline = std::chrono::steady_clock::now() + kSecureStoreTimeLimit;
  if (!slot.record) {
    if (auto filled = co_await fill_key_slot(ledger, slot, deadline); !filled) {
      co_return pass_up(filled);
    }
  } else if (auto caught_up = catch_up_counter(slot, deadline); !caught_up) {
    co_return pass_up(caught_up);
  }

  KeyRecord& record = *slot.record;
  const std::uint32_t counter = record.counter;
  if (counter == std::numeric_limits<std::uint32_t>::max()) {
    co_return std::unexpected(TokenStoreError::from_message(
        "Encryption key counter is exhausted, refusing to reuse a nonce"));
  }
  std::vector<std::uint8_t> advanced = encode_key_record(KeyRecord(counter + 1, record.key));
  auto saved = save_in_home(slot.home, advanced, deadline);
  wipe(advanced);
  if (!saved) co_return pass_up(saved);
  record.counter = counter + 1;

  SealingKey reserved;
  reserved.key = record.key;
  reserved.counter = counter;
  co_return reserved;
}

asio::awaitable<std::expected<SealingKey, TokenStoreError>> current_key() {
  KeySlot& slot = key_slot();
  LockLedger ledger;
  LockMark slot_mark = ledger.enter(LockRank::kKeySlot);
  auto slot_guard = co_await slot.mutex.lock();
  if (!slot.record) {
    auto path = fallback_path(PathCreation::kLookUp);
    if (!path) co_return pass_up(path);
    // A store whose folder does not exist holds no key; reading makes none.
    std::error_code ignored;
    if (!std::filesystem::is_directory(path->parent_path().empty() ? "." : path->parent_path(), ignored)) {
      co_return std::unexpected(TokenStoreError::not_found());
    }
    LockMark phase_mark = ledger.enter(LockRank::kKeyFileLock);
  auto phase_lock = co_await lock_file(*path);
    if (!phase_lock) co_return pass_up(phase_lock);
    auto search = co_await search_key(ledger, std::chrono::steady_clock::now() + kSecureStoreTimeLimit);
    if (!search) co_return pass_up(search);
    if (!search->record) {
      auto message = fmt::format("Encryption key not found. Looked in {}", fmt::join(search->places, "; "));
      store_log(kLevelFailure, "{}", message);
      co_return std::unexpected(TokenStoreError::from_message(message));
    }
    slot.record = std::move(search->record);
    slot.home = search->home;
  }
  SealingKey key;
  key.key = slot.record->key;
  key.counter = slot.record->counter;
  co_return key;
}

SealingKey::~SealingKey() { wipe(key); }

void reset_key_state_for_testing(SecureStoreClient* client) {
  key_slot().record.reset();
  reset_secure_store_entry(client);
}

}  // namespace kiln_credential
