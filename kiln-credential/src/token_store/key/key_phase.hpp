#pragma once
// The key phase of a seed: what a seed holds from finding the key until its
// token is filed, and the reservation of one counter value under those
// locks. key_phase.cpp implements it; the decision itself is in
// key_decision.hpp, the homes' reading and writing in key_homes.hpp.
//
// A seed runs:
//
//   LockLedger ledger;
//   auto held = co_await hold_store_for_seed(ledger);   // every lock, in order
//   auto reserved = reserve_key(deadline);              // decide, save c + 1
//   ... seal under reserved->key, file into reserved->map and store it ...
//                                                       // `held` released last
//
// Holding the key's lock file until the token is filed is what keeps a store
// at one key: a seed that makes a new key files its token before any other
// seed can look at the map and find it without tokens.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kiln_base/async_mutex.hpp"
#include "kiln_credential/file_lock.hpp"
#include "kiln_credential/lock_order.hpp"
#include "kiln_credential/sealing_key.hpp"
#include "kiln_credential/secure_store.hpp"
#include "kiln_credential/store_error.hpp"
#include "kiln_credential/token_map.hpp"
#include "key/key_decision.hpp"
#include "key/key_homes.hpp"
#include "token_map/seed_map.hpp"
#include "token_map/token_map_slot.hpp"

namespace kiln_credential {

// Every lock a seed holds, in the store's order: the key slot, the fallback
// key's lock file, the token map slot and tokens.toml.lock. Released in the
// reverse order when destroyed.
struct HeldStore {
  LockMark key_slot_mark;
  kiln_base::AsyncMutexGuard key_slot;
  HeldFileLock key_file;
  HeldTokenMap token_map;
};

// Makes the store's folder when it is missing, refuses it when others may
// change it (store_folder.hpp), and takes every lock of a seed. Suspends on
// the slots and the lock files.
[[nodiscard]] asio::awaitable<std::expected<HeldStore, TokenStoreError>> hold_store_for_seed(
    LockLedger& ledger);

// What the key phase hands the rest of the seed.
struct ReservedKey {
  SealingKey key;
  // The map to file the token into: as tokens.toml holds it, or empty when
  // a new key was made (the file itself was emptied already).
  SeedMap map;
  // What a user should know about the key. A new key went to the fallback
  // file although the secure store was selected: why (a clause), for the
  // command to say.
  std::optional<std::string> fallback_reason;
  // The counter was moved past stored tokens (a key restored from an older
  // copy): what happened, for the command to say.
  std::optional<std::string> counter_note;
};

// Gathers what both homes and tokens.toml hold, decides (decide_key), saves
// the advanced counter to every home that holds the key (or makes a new key
// and empties tokens.toml), and returns the key with the counter value the
// seal is to use. A refusal saves nothing and returns the error, logged at
// level 4, that says what to do. REQUIRES: the caller holds every lock of
// `HeldStore`. Blocks; the secure store's calls end by `deadline`.
[[nodiscard]] std::expected<ReservedKey, TokenStoreError> reserve_key(SecureStoreDeadline deadline);

// The key phase alone, every lock taken and released around it: for tests.
// A seed holds the locks until its token is filed instead.
[[nodiscard]] asio::awaitable<std::expected<SealingKey, TokenStoreError>> reserve_sealing_key();

// What both homes hold, looked at under the key slot and the fallback key's
// lock file, for readers: makes and changes nothing; fails with
// `TokenNotFound` when the store's folder does not exist. Suspends on the
// slot and the lock file; the secure store's calls block for 5 s at the most.
struct KeyHomesSeen {
  HomeLook homes[kKeyHomes];
};
[[nodiscard]] asio::awaitable<std::expected<KeyHomesSeen, TokenStoreError>> look_at_key_homes();

// The keys this session can reach, for opening tokens: each home's record
// (the secure store's first), one entry per distinct key; what the other
// homes said, as clauses, in `absences`, and the secure store's state, for
// a program to tell a locked keyring from a missing one. As
// `look_at_key_homes`.
struct ReachableKeys {
  std::vector<SealingKey> keys;
  std::vector<std::string> absences;
  HomeState secure_store = HomeState::kNone;
};
[[nodiscard]] ReachableKeys reachable_keys(KeyHomesSeen& seen);
[[nodiscard]] asio::awaitable<std::expected<ReachableKeys, TokenStoreError>> reachable_keys();

// What a program can tell from tokens that no reachable key opens, given
// the secure store's state: a locked or unreachable keyring, or keys that
// are there and refused.
[[nodiscard]] StoreErrorCode code_of_missing_key(HomeState secure_store);

}  // namespace kiln_credential
