// A look at the whole store: its folder, its map, the key's two homes and
// whether the stored tokens open, with what is wrong said as sentences.

#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kiln_credential/key_store.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_credential/tokens_async.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "key/key_phase.hpp"
#include "paths/store_folder.hpp"
#include "sealing/sealed_token.hpp"
#include "seed/run_blocking.hpp"
#include "token_map/token_map_slot.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

std::string plural(std::size_t count, std::string_view noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

KeyHomeStatus::State state_of(HomeState state) {
  switch (state) {
    case HomeState::kRecord: return KeyHomeStatus::State::kHoldsKey;
    case HomeState::kNone: return KeyHomeStatus::State::kNoKey;
    case HomeState::kNotAsked: return KeyHomeStatus::State::kNotAsked;
    case HomeState::kUnreachable: return KeyHomeStatus::State::kUnreachable;
    case HomeState::kLocked: return KeyHomeStatus::State::kLocked;
    case HomeState::kDamaged:
    case HomeState::kLinked:
    case HomeState::kForeign: break;
  }
  return KeyHomeStatus::State::kRefused;
}

// The map, read under its lock; counts and problems go into `status`.
asio::awaitable<std::expected<TokenMap, TokenStoreError>> read_map_into(StoreStatus& status) {
  LockLedger ledger;
  auto held = co_await hold_token_map(ledger);
  if (!held) co_return pass_up(held);
  auto map = load_token_map();
  if (!map) {
    if (!is_missing_token_map(map.error())) {
      status.token_map_exists = true;
      status.token_map_unreadable = true;
      status.problems.push_back(map.error().display());
    }
    co_return TokenMap{};
  }
  status.token_map_exists = true;
  status.remotes = map->remotes.size();
  for (const RemoteIdentity& remote : map->remotes) status.tokens += remote.token.size();
  co_return std::move(*map);
}

// Fills `home` from its look; the tokens its key opens are counted apart.
void describe(const HomeLook& look, KeyHomeStatus& home) {
  home.state = state_of(look.state);
  if (look.state != HomeState::kRecord) {
    home.detail = look.problem ? look.problem->display() : look.absence;
    // The clause names its home ("the secure store: ..."), which `where`
    // already does.
    for (const std::string& prefix :
         {std::string("the secure store: "), fmt::format("the fallback file \"{}\": ", home.where)}) {
      if (home.detail.starts_with(prefix)) home.detail.erase(0, prefix.size());
    }
    return;
  }
  home.counter = look.record->counter;
}

}  // namespace

asio::awaitable<std::expected<StoreStatus, TokenStoreError>> store_status() {
  StoreStatus status;
  auto base = base_path(PathCreation::kLookUp);
  if (!base) co_return pass_up(base);
  status.folder = *base;
  status.token_map = join_file_name(*base, kTokenMapFileName);
  status.secure_store.where = "the secure store";
  auto key_path = fallback_key_path(kKeyName, PathCreation::kLookUp);
  if (!key_path) co_return pass_up(key_path);
  status.fallback_file.where = key_path->string();

  auto there = find_store_folder(status.folder);
  if (!there) status.problems.push_back(there.error().display());
  status.folder_exists = there && *there;
  if (!status.folder_exists) {
    // Reading makes nothing, and the key's lock file lives in the folder.
    constexpr std::string_view kNoStore = "not looked at: the store has no folder yet";
    status.secure_store.detail = kNoStore;
    status.fallback_file.detail = kNoStore;
    co_return status;
  }
  if (auto safe = check_store_folder(status.folder); !safe) status.problems.push_back(safe.error().display());
  if (auto problem = store_file_problem(status.token_map)) status.problems.push_back(std::move(*problem));

  auto map = co_await read_map_into(status);
  if (!map) co_return pass_up(map);

  // The key's lock file comes before tokens.toml.lock in the store's order:
  // the map's lock is released before the homes are looked at.
  auto seen = co_await look_at_key_homes();
  if (!seen) co_return pass_up(seen);
  const HomeLook& secure = seen->homes[static_cast<std::size_t>(KeyHome::kSecureStore)];
  const HomeLook& file = seen->homes[static_cast<std::size_t>(KeyHome::kFallbackFile)];
  describe(secure, status.secure_store);
  describe(file, status.fallback_file);
  status.two_keys = secure.state == HomeState::kRecord && file.state == HomeState::kRecord &&
                    secure.record->key != file.record->key;

  // One pass over the tokens: each is tried under each home's key, counted
  // for every home whose key opens it and once for the store.
  std::optional<SealedTokenProbe> probes[2];
  for (const HomeLook* look : {&secure, &file}) {
    if (look->state != HomeState::kRecord) continue;
    if (auto probe = SealedTokenProbe::create(look->record->key)) probes[look == &file] = std::move(*probe);
  }
  KeyHomeStatus* homes[2] = {&status.secure_store, &status.fallback_file};
  for (const RemoteIdentity& remote : map->remotes) {
    for (const IdentityToken& token : remote.token) {
      bool opens = false;
      for (std::size_t home = 0; home < 2; ++home) {
        if (!probes[home] || !probes[home]->opens(token.token)) continue;
        ++homes[home]->tokens_opening;
        opens = true;
      }
      status.tokens_opening += opens ? 1 : 0;
    }
  }

  // A refused home is a problem of its own; the others say why they gave
  // no key to tokens that do not open.
  std::vector<std::string> absences;
  for (const HomeLook* look : {&secure, &file}) {
    if (look->problem) {
      status.problems.push_back(look->problem->display());
    } else if (look->state != HomeState::kRecord && !look->absence.empty()) {
      absences.push_back(look->absence);
    }
  }
  if (status.two_keys) {
    status.problems.push_back(fmt::format(
        "The secure store and the fallback file \"{}\" hold different keys ({} open under the first, {} "
        "under the second). Seeds use one key: keep the one whose tokens you need, seed the others again "
        "under it, and move the other key away",
        status.fallback_file.where, plural(status.secure_store.tokens_opening, "token"),
        plural(status.fallback_file.tokens_opening, "token")));
  }
  if (status.tokens_opening < status.tokens) {
    const std::size_t closed = status.tokens - status.tokens_opening;
    std::string problem =
        fmt::format("{} of the {} in \"{}\" open{} under no key this session can reach", closed,
                    plural(status.tokens, "token"), status.token_map.string(), closed == 1 ? "s" : "");
    if (!absences.empty()) problem += fmt::format(" ({})", fmt::join(absences, "; "));
    status.problems.push_back(std::move(problem));
  }
  co_return status;
}

std::expected<StoreStatus, TokenStoreError> store_status_blocking() { return run_blocking(store_status()); }

}  // namespace kiln_credential
