// The key phase's decision over its findings (key_decision.hpp).

#include "key/key_decision.hpp"

#include <algorithm>
#include <limits>

namespace kiln_credential {
namespace {

// The order matters only in the check for unusable homes, where the first match is the one named;
// the later loops give the same result either way round.
constexpr KeyHome kHomes[] = {KeyHome::kSecureStore, KeyHome::kFallbackFile};

// The fields not set here keep their defaults, so `save_to` is false for both homes. `home` means
// something only with `kHomeUnusable`.
KeyDecision refuse(Refusal why, KeyHome home = KeyHome::kSecureStore) {
  KeyDecision decision;
  decision.action = KeyDecision::Action::kRefuse;
  decision.refusal = why;
  decision.refusing_home = home;
  return decision;
}

bool unusable(HomeState state) {
  return state == HomeState::kDamaged || state == HomeState::kLinked || state == HomeState::kForeign;
}

// The label's value is the position in `findings.keys`, which has two entries, so the labels must
// stay 0 and 1.
std::size_t index(KeyLabel label) { return static_cast<std::size_t>(label); }

}  // namespace

bool may_hide_a_key(HomeState state) {
  return state == HomeState::kNotAsked || state == HomeState::kUnreachable || state == HomeState::kLocked;
}

KeyDecision decide_key(const KeyFindings& findings) {
  if (findings.map == MapState::kUnreadable) return refuse(Refusal::kMapUnreadable);
  for (KeyHome home : kHomes) {
    if (unusable(findings.home(home).state)) return refuse(Refusal::kHomeUnusable, home);
  }

  const bool tokens = findings.map == MapState::kTokens;
  const HomeFinding& secure = findings.home(KeyHome::kSecureStore);
  const HomeFinding& file = findings.home(KeyHome::kFallbackFile);
  const bool secure_record = secure.state == HomeState::kRecord;
  const bool file_record = file.state == HomeState::kRecord;

  if (!secure_record && !file_record) {
    if (tokens) return refuse(Refusal::kNoKeyOverTokens);
    // Only a locked home stops a new key. An unreachable secure store does not, and the key then
    // goes to the fallback file.
    if (secure.state == HomeState::kLocked || file.state == HomeState::kLocked) {
      return refuse(Refusal::kKeyWithheld);
    }
    KeyDecision decision;
    decision.action = KeyDecision::Action::kMakeNew;
    decision.new_home = findings.secure_store_selected && secure.state == HomeState::kNone
                            ? KeyHome::kSecureStore
                            : KeyHome::kFallbackFile;
    return decision;
  }

  // Which key: the one record's, or of two different keys the one that
  // opens stored tokens, the secure store's when that does not tell.
  KeyLabel key = secure_record ? secure.key : file.key;
  if (secure_record && file_record && secure.key != file.key) {
    const bool secure_opens = findings.keys[index(secure.key)].opens_tokens;
    const bool file_opens = findings.keys[index(file.key)].opens_tokens;
    key = (file_opens && !secure_opens) ? file.key : secure.key;
  }
  const KeyOnMap& on_map = findings.keys[index(key)];

  // With a record in both homes the loop finds nothing to refuse, and the chosen key is used
  // although it opens no token.
  if (tokens && findings.sealed_tokens && !on_map.opens_tokens) {
    for (KeyHome home : kHomes) {
      if (may_hide_a_key(findings.home(home).state)) return refuse(Refusal::kTokensUnderAnotherKey);
    }
  }

  KeyDecision decision;
  decision.action = KeyDecision::Action::kUse;
  decision.key = key;
  std::uint32_t counter = 0;
  for (KeyHome home : kHomes) {
    const HomeFinding& found = findings.home(home);
    // A home with the other key is passed over. With counter 5 under the chosen key and 9 under
    // the other, the counter is 5 and only the first home is saved to.
    if (found.state != HomeState::kRecord || found.key != key) continue;
    decision.save_to[static_cast<std::size_t>(home)] = true;
    counter = std::max(counter, found.counter);
  }
  constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
  // Equality counts as used: at counter 7, a highest token of 7 gives 8, while 6 leaves 7.
  if (on_map.highest_counter && *on_map.highest_counter >= counter) {
    // Tested before the addition, which would wrap to 0 and use old counters again. The refusal is
    // a fresh decision, so the `save_to` marks set above are dropped.
    if (*on_map.highest_counter == kLast) return refuse(Refusal::kCounterExhausted);
    counter = *on_map.highest_counter + 1;
    decision.skipped_past_tokens = true;
  }
  // The record must be able to hold the counter after this one.
  if (counter == kLast) return refuse(Refusal::kCounterExhausted);
  decision.counter = counter;
  return decision;
}

}  // namespace kiln_credential
