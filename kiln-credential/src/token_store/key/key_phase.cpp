// The key phase of a seed: gathering what the key's two homes and
// tokens.toml hold, asking decide_key (key_decision.hpp) what to do, and
// carrying it out; and the search for every key a reader can reach. The
// decision does no I/O; everything here around it is the I/O.

#include "key/key_phase.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kiln_credential/key_record.hpp"
#include "kiln_credential/key_store.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_credential/wipe.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "common/store_log.hpp"
#include "common/store_state.hpp"
#include "key/key_homes.hpp"
#include "key/key_state_testing.hpp"
#include "paths/store_folder.hpp"
#include "sealing/sealed_token.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

constexpr std::string_view kCounterSaveError =
    "Failed to save the encryption key's advanced counter in secure storage";

std::size_t slot(KeyHome home) { return static_cast<std::size_t>(home); }
std::size_t slot(KeyLabel label) { return static_cast<std::size_t>(label); }

// What tokens.toml holds, read under its lock.
struct MapLook {
  MapState state = MapState::kMissing;
  SeedMap map;
  std::size_t tokens = 0;
  std::optional<TokenStoreError> problem;  // for kUnreadable
};

MapLook look_at_token_map() {
  MapLook look;
  auto loaded = load_seed_map();
  if (!loaded) {
    if (is_missing_token_map(loaded.error())) return look;
    look.state = MapState::kUnreadable;
    look.problem = std::move(loaded.error());
    return look;
  }
  look.map = std::move(*loaded);
  look.tokens = look.map.token_count();
  look.state = look.tokens == 0 ? MapState::kNoTokens : MapState::kTokens;
  return look;
}

// Where stored tokens stand under `key`: whether any opens, and the highest
// counter among those that open at or above `from` (lower ones cannot move
// the counter). Each token's counter is read from its prefix first, so that
// only the tokens that could matter are opened.
KeyOnMap tokens_under(const SeedMap& map, std::span<const std::uint8_t> key, std::uint32_t from) {
  KeyOnMap found;
  auto probe = SealedTokenProbe::create(key);
  if (!probe) return found;
  map.for_each_sealed_text([&](std::string_view sealed) {
    const auto prefix = sealed_token_counter(sealed);
    if (!prefix) return;
    const bool could_raise = *prefix >= from && (!found.highest_counter || *prefix > *found.highest_counter);
    if (found.opens_tokens && !could_raise) return;
    const auto opened = probe->opens(sealed);
    if (!opened) return;
    found.opens_tokens = true;
    if (could_raise) found.highest_counter = *opened;
  });
  return found;
}

// What both homes hold, the secure store asked first. Only a failure to
// find the store's folder is an error.
std::expected<void, TokenStoreError> look_in_homes(SecureStoreDeadline deadline,
                                                   HomeLook (&looks)[kKeyHomes]) {
  looks[slot(KeyHome::kSecureStore)] = look_in_secure_store(deadline);
  auto file = look_in_fallback_file();
  if (!file) return pass_up(file);
  looks[slot(KeyHome::kFallbackFile)] = std::move(*file);
  return {};
}

// The homes' looks and the map's, with the findings the decision reads.
struct Gathered {
  HomeLook homes[kKeyHomes];
  MapLook map;
  KeyFindings findings;
};

std::expected<Gathered, TokenStoreError> gather(SecureStoreDeadline deadline) {
  Gathered gathered;
  gathered.findings.secure_store_selected = use_secure_store();
  if (auto looked = look_in_homes(deadline, gathered.homes); !looked) return pass_up(looked);
  gathered.map = look_at_token_map();

  KeyFindings& findings = gathered.findings;
  findings.map = gathered.map.state;
  const HomeLook& secure = gathered.homes[slot(KeyHome::kSecureStore)];
  for (KeyHome home : {KeyHome::kSecureStore, KeyHome::kFallbackFile}) {
    const HomeLook& look = gathered.homes[slot(home)];
    HomeFinding& finding = findings.homes[slot(home)];
    finding.state = look.state;
    if (look.state != HomeState::kRecord) continue;
    finding.counter = look.record->counter;
    const bool same_as_secure = home == KeyHome::kFallbackFile && secure.state == HomeState::kRecord &&
                                secure.record->key == look.record->key;
    finding.key = home == KeyHome::kSecureStore || same_as_secure || secure.state != HomeState::kRecord
                      ? KeyLabel::kFirst
                      : KeyLabel::kSecond;
  }
  if (findings.map == MapState::kTokens) {
    bool probed[2] = {false, false};
    for (KeyHome home : {KeyHome::kSecureStore, KeyHome::kFallbackFile}) {
      const HomeFinding& finding = findings.homes[slot(home)];
      if (finding.state != HomeState::kRecord || probed[slot(finding.key)]) continue;
      probed[slot(finding.key)] = true;
      // The lowest counter any home holds for this key: tokens below it
      // cannot raise the counter the seed uses.
      std::uint32_t from = finding.counter;
      for (const HomeFinding& other : findings.homes) {
        if (other.state == HomeState::kRecord && other.key == finding.key)
          from = std::min(from, other.counter);
      }
      findings.keys[slot(finding.key)] =
          tokens_under(gathered.map.map, gathered.homes[slot(home)].record->key, from);
      findings.sealed_tokens |= findings.keys[slot(finding.key)].opens_tokens;
    }
    if (!findings.sealed_tokens) {
      gathered.map.map.for_each_sealed_text([&](std::string_view sealed) {
        findings.sealed_tokens = findings.sealed_tokens || looks_sealed(sealed);
      });
    }
  }
  return gathered;
}

std::vector<std::string> absences(const Gathered& gathered) {
  std::vector<std::string> places;
  for (const HomeLook& look : gathered.homes) {
    if (!look.absence.empty()) places.push_back(look.absence);
  }
  return places;
}

std::string token_map_name() {
  auto path = token_map_path(PathCreation::kLookUp);
  return path ? fmt::format("\"{}\"", path->string()) : std::string("tokens.toml");
}

// What the user can do when the key that the stored tokens need was not
// found: the advice follows from why the homes gave nothing.
std::string advice(const Gathered& gathered) {
  const HomeLook& secure = gathered.homes[slot(KeyHome::kSecureStore)];
  switch (secure.state) {
    case HomeState::kNotAsked:
      return "If the key is in the secure store, seed without KILN_AUTH_STORE=fallback";
    case HomeState::kUnreachable:
      return "Seed where the keyring can be reached (a desktop session with its session bus)";
    case HomeState::kLocked:
      return "Unlock the keyring (or mend what the secure store reports) and seed again";
    default: return "If you have a copy of the key, put it back in the secure store or the fallback file";
  }
}

TokenStoreError refusal_error(const KeyDecision& decision, Gathered& gathered) {
  std::string message;
  const std::string map_name = token_map_name();
  const std::size_t tokens = gathered.map.tokens;
  switch (decision.refusal) {
    case Refusal::kMapUnreadable: return std::move(*gathered.map.problem);  // logged where it was read
    case Refusal::kHomeUnusable:
      return std::move(*gathered.homes[slot(decision.refusing_home)].problem);  // logged already
    case Refusal::kNoKeyOverTokens:
    case Refusal::kKeyWithheld: {
      const std::string held = tokens == 0 ? "the secure store may hold the key but did not hand it over"
                                           : fmt::format("{} holds {} token{} that only that key opens",
                                                         map_name, tokens, tokens == 1 ? "" : "s");
      message = fmt::format(
          "Encryption key not found, and a new key is not made: {}. Looked in {}. {}; or, to start a "
          "new store, move {} away, which gives up the tokens in it",
          held, fmt::join(absences(gathered), "; "), advice(gathered), map_name);
      break;
    }
    case Refusal::kTokensUnderAnotherKey:
      message = fmt::format(
          "The encryption key found does not open the {} token{} in {}, and their key may be where "
          "this seed could not look ({}). {}; sealing under the key found would leave the store "
          "with two keys. To start a new store instead, move {} away, which gives up the tokens in it",
          tokens, tokens == 1 ? "" : "s", map_name, fmt::join(absences(gathered), "; "), advice(gathered),
          map_name);
      break;
    case Refusal::kCounterExhausted:
      return log_and_fail("Encryption key counter is exhausted, refusing to reuse a nonce",
                          StoreErrorCode::kKeyRefused);
  }
  return log_and_fail(message, code_of_missing_key(gathered.homes[slot(KeyHome::kSecureStore)].state));
}

// A new key, in the home the decision names; a secure store that will not
// take it sends it, and the rest of the process, to the fallback file.
std::expected<KeyHome, TokenStoreError> save_new_key(KeyHome home, std::span<const std::uint8_t> record,
                                                     SecureStoreDeadline deadline,
                                                     std::optional<std::string>& fallback_reason) {
  if (home == KeyHome::kSecureStore) {
    auto entry = secure_store_entry();
    if (!entry) return pass_up(entry);
    auto written = (*entry)->set_secret(record, deadline);
    if (written) return KeyHome::kSecureStore;
    store_log(kLevelFailure, "{}: {}", kPlainTextWarning, written.error().display());
    switch_to_fallback_file();
    fallback_reason = fmt::format("the secure store would not take it ({})", written.error().display());
  }
  if (auto written = write_fallback_file(record); !written) return pass_up(written);
  return KeyHome::kFallbackFile;
}

std::expected<ReservedKey, TokenStoreError> make_new_key(const KeyDecision& decision, Gathered& gathered,
                                                         SecureStoreDeadline deadline) {
  store_log(kLevelNotice,
            "Encryption key not found in secure store or fallback, generate new key and reset tokens");
  auto generated = generate_key_record();
  if (!generated) return pass_up(generated);
  // The map holds no token (or there is none): emptying it loses nothing,
  // and a key that fails to save leaves a map that no key is missing for.
  if (auto emptied = store_held_token_map(TokenMap{}); !emptied) return pass_up(emptied);

  ReservedKey reserved;
  std::vector<std::uint8_t> encoded = encode_key_record(KeyRecord(generated->counter + 1, generated->key));
  auto home = save_new_key(decision.new_home, encoded, deadline, reserved.fallback_reason);
  wipe(encoded);
  if (!home) return pass_up(home);
  if (*home == KeyHome::kFallbackFile && !reserved.fallback_reason &&
      gathered.findings.secure_store_selected) {
    const HomeLook& secure = gathered.homes[slot(KeyHome::kSecureStore)];
    // The absence names its home first ("the secure store: ..."): said
    // here as why the secure store could not be used.
    constexpr std::string_view kHome = "the secure store: ";
    std::string_view why = secure.absence;
    if (why.starts_with(kHome)) why.remove_prefix(kHome.size());
    reserved.fallback_reason = why.empty() ? std::string("the secure store could not be used")
                                           : fmt::format("the secure store could not be used ({})", why);
  }
  reserved.key.key = SecretBuffer::copy_of(generated->key);
  reserved.key.counter = generated->counter;
  return reserved;
}

std::expected<ReservedKey, TokenStoreError> use_found_key(const KeyDecision& decision, Gathered& gathered,
                                                          SecureStoreDeadline deadline) {
  const KeyRecord* record = nullptr;
  for (KeyHome home : {KeyHome::kSecureStore, KeyHome::kFallbackFile}) {
    if (decision.save_to[slot(home)]) {
      record = &*gathered.homes[slot(home)].record;
      break;
    }
  }
  std::vector<std::uint8_t> advanced = encode_key_record(KeyRecord(decision.counter + 1, record->key));
  // The advanced counter reaches every home that holds the key before the
  // key is used, so no home can hand out this counter again.
  if (decision.save_to[slot(KeyHome::kSecureStore)]) {
    auto entry = secure_store_entry();
    if (!entry) {
      wipe(advanced);
      return pass_up(entry);
    }
    auto written = (*entry)->set_secret(advanced, deadline);
    if (!written) {
      wipe(advanced);
      const StoreErrorCode code = code_of_secure_store_failure(written.error());
      return std::unexpected(
          log_and_wrap(kLevelFailure, std::move(written.error()), kCounterSaveError).with_code(code));
    }
  }
  if (decision.save_to[slot(KeyHome::kFallbackFile)]) {
    if (auto written = write_fallback_file(advanced); !written) {
      wipe(advanced);
      return pass_up(written);
    }
  }
  wipe(advanced);

  ReservedKey reserved;
  if (decision.skipped_past_tokens) {
    std::uint32_t stored = 0;
    for (const HomeFinding& home : gathered.findings.homes) {
      if (home.state == HomeState::kRecord && home.key == decision.key)
        stored = std::max(stored, home.counter);
    }
    reserved.counter_note = fmt::format(
        "the encryption key's stored counter ({}) was behind a token already sealed under it (a key "
        "restored from an older copy); moved on to {}",
        stored, decision.counter);
    store_log(kLevelNotice, "{}", *reserved.counter_note);
  }
  reserved.key.key = SecretBuffer::copy_of(record->key);
  reserved.key.counter = decision.counter;
  reserved.map = std::move(gathered.map.map);
  return reserved;
}

}  // namespace

asio::awaitable<std::expected<HeldStore, TokenStoreError>> hold_store_for_seed(LockLedger& ledger) {
  LockMark key_slot_mark = ledger.enter(LockRank::kKeySlot);
  auto key_slot = co_await store_state().key_slot.lock();

  auto path = fallback_path(PathCreation::kCreate);
  if (!path) co_return pass_up(path);
  if (auto safe = check_store_folder(path->parent_path()); !safe) co_return pass_up(safe);

  auto key_file = co_await lock_file(ledger, LockRank::kKeyFileLock, *path);
  if (!key_file) co_return pass_up(key_file);
  // tokens.toml lies beside the key file, in the folder just resolved.
  auto token_map = co_await hold_token_map(ledger, &key_file->lock);
  if (!token_map) co_return pass_up(token_map);
  co_return HeldStore{std::move(key_slot_mark), std::move(key_slot), std::move(*key_file),
                      std::move(*token_map)};
}

std::expected<ReservedKey, TokenStoreError> reserve_key(SecureStoreDeadline deadline) {
  auto gathered = gather(deadline);
  if (!gathered) return pass_up(gathered);
  const KeyDecision decision = decide_key(gathered->findings);
  switch (decision.action) {
    case KeyDecision::Action::kRefuse: return std::unexpected(refusal_error(decision, *gathered));
    case KeyDecision::Action::kMakeNew: return make_new_key(decision, *gathered, deadline);
    case KeyDecision::Action::kUse: break;
  }
  return use_found_key(decision, *gathered, deadline);
}

asio::awaitable<std::expected<SealingKey, TokenStoreError>> reserve_sealing_key() {
  LockLedger ledger;
  auto held = co_await hold_store_for_seed(ledger);
  if (!held) co_return pass_up(held);
  // Waiting for the locks is not the secure store's time.
  auto reserved = reserve_key(std::chrono::steady_clock::now() + kSecureStoreTimeLimit);
  if (!reserved) co_return pass_up(reserved);
  co_return std::move(reserved->key);
}

StoreErrorCode code_of_missing_key(HomeState secure_store) {
  switch (secure_store) {
    case HomeState::kLocked: return StoreErrorCode::kKeyringLocked;
    case HomeState::kUnreachable: return StoreErrorCode::kKeyringUnreachable;
    default: return StoreErrorCode::kKeyRefused;
  }
}

asio::awaitable<std::expected<KeyHomesSeen, TokenStoreError>> look_at_key_homes() {
  LockLedger ledger;
  LockMark key_slot_mark = ledger.enter(LockRank::kKeySlot);
  auto key_slot = co_await store_state().key_slot.lock();
  auto path = fallback_path(PathCreation::kLookUp);
  if (!path) co_return pass_up(path);
  // A store whose folder does not exist holds no key; reading makes none.
  std::error_code ignored;
  const auto folder = path->parent_path().empty() ? std::filesystem::path(".") : path->parent_path();
  if (!std::filesystem::is_directory(folder, ignored))
    co_return std::unexpected(TokenStoreError::not_found());
  auto key_file = co_await lock_file(ledger, LockRank::kKeyFileLock, *path);
  if (!key_file) co_return pass_up(key_file);

  KeyHomesSeen seen;
  const auto deadline = std::chrono::steady_clock::now() + kSecureStoreTimeLimit;
  if (auto looked = look_in_homes(deadline, seen.homes); !looked) co_return pass_up(looked);
  co_return seen;
}

ReachableKeys reachable_keys(KeyHomesSeen& seen) {
  ReachableKeys reachable;
  reachable.secure_store = seen.homes[slot(KeyHome::kSecureStore)].state;
  for (HomeLook& look : seen.homes) {
    if (look.state != HomeState::kRecord) {
      if (look.problem) {
        reachable.absences.push_back(look.problem->display());
      } else if (!look.absence.empty()) {
        reachable.absences.push_back(look.absence);
      }
      continue;
    }
    const bool known = std::any_of(reachable.keys.begin(), reachable.keys.end(),
                                   [&](const SealingKey& key) { return key.key == look.record->key; });
    if (known) continue;
    SealingKey key;
    key.key = SecretBuffer::copy_of(look.record->key);
    key.counter = look.record->counter;
    reachable.keys.push_back(std::move(key));
  }
  return reachable;
}

asio::awaitable<std::expected<ReachableKeys, TokenStoreError>> reachable_keys() {
  auto seen = co_await look_at_key_homes();
  if (!seen) co_return pass_up(seen);
  co_return reachable_keys(*seen);
}

void reset_key_state_for_testing(SecureStoreClient* client) { reset_secure_store_entry(client); }

}  // namespace kiln_credential
