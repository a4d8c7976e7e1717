#pragma once
// The key phase's one decision: given what the two homes of the key and the
// token map were found to hold, which key a seed seals under, at which
// counter, and where the advanced counter is saved first; or that a new key
// is made; or that the seed is refused. `decide_key` does no I/O and keeps no
// state: key_phase.cpp gathers the findings under the store's locks, calls
// it, and carries out what it returns.
//
// Rules, in the order they are applied:
//   1. A token map that exists but cannot be read refuses: whatever it holds
//      may be tokens that only some key opens.
//   2. A home that holds something unusable refuses, the secure store's
//      problem named first: a damaged record (wrong length, several items),
//      a fallback file that is a link or has several names (a seed would
//      advance the counter under one name while the other kept the old
//      one), or a file others may know or control. Nothing is replaced.
//   3. No record found anywhere:
//      - tokens are stored: refuse (never a new key while a token is stored);
//      - a home answered but withheld what it holds (a locked keyring):
//        refuse, since the key may well be there;
//      - otherwise make a new key, in the secure store when it is selected
//        and answered (with "no entry"), else in the fallback file.
//   4. Records found: the key is the one record's key, or, when the homes
//      hold two different keys, the one that opens stored tokens (the
//      secure store's when both or neither do).
//   5. Sealed tokens are stored, none of them opens under that key, and a
//      home could not be asked (not selected, unreachable, locked): refuse,
//      since the tokens' key may be in that home. When every home was read,
//      or no stored token is a sealed text at all (hand-written text), the
//      key found is the store's: go on.
//   6. The counter is the highest counter any home holds for that key; when
//      a token that opens under the key carries that counter or a higher
//      one (a key restored from an older copy), the counter skips past the
//      highest such token. A counter with no value left after it refuses.
//   7. The advanced counter is saved to every home that holds the key, and
//      only to those, before anything is sealed.
//
// Invariants every result keeps (the test checks them over every
// combination of findings):
//   I1 no new key while a token is stored, or while a home holds anything;
//   I2 the counter used is at least every found copy's counter of the key
//      and above every stored token's counter under it, and every home that
//      holds the key is saved to;
//   I3 a refusal saves nothing (it carries no home to save to);
//   I4 (kept by the caller) a seed holds the key's lock file from gathering
//      the findings until its token is filed, so no other seed decides on
//      findings this one is about to change.

#include <cstdint>
#include <optional>

namespace kiln_credential {

// What one home of the key was found to hold.
enum class HomeState : std::uint8_t {
  kNone,         // nothing: the secure store said "no entry", or no file
  kNotAsked,     // the secure store when it is not selected
  kUnreachable,  // could not be asked: no session bus, no answer in time,
                 // no entry could be made
  kLocked,       // answered but would not hand the record over
  kDamaged,      // holds something that is not a usable record
  kLinked,       // the fallback file is a link or has more than one name
  kForeign,      // the fallback file may be known to or changed by others
  kRecord,       // holds a record
};

// The two homes, as indexes into `KeyFindings::homes`.
enum class KeyHome : std::uint8_t { kSecureStore = 0, kFallbackFile = 1 };
inline constexpr std::size_t kKeyHomes = 2;

// The distinct keys found, labelled in the order of the homes: the secure
// store's record (when it has one) is `kFirst`; the file's is `kFirst` too
// when it holds the same key bytes, else `kSecond`.
enum class KeyLabel : std::uint8_t { kFirst = 0, kSecond = 1 };

struct HomeFinding {
  HomeState state = HomeState::kNone;
  // For `kRecord`: which key it holds and its counter.
  KeyLabel key = KeyLabel::kFirst;
  std::uint32_t counter = 0;
};

enum class MapState : std::uint8_t {
  kMissing,     // no tokens.toml
  kNoTokens,    // a map without a single token
  kTokens,      // at least one token
  kUnreadable,  // exists but cannot be read or parsed
};

// What the stored tokens say about one found key.
struct KeyOnMap {
  // Some stored token opens under the key.
  bool opens_tokens = false;
  // The highest counter among the tokens that open under it. The gatherer
  // may leave out counters below the lowest record counter of the key:
  // they cannot move the decision.
  std::optional<std::uint32_t> highest_counter;
};

struct KeyFindings {
  bool secure_store_selected = true;
  HomeFinding homes[kKeyHomes];
  MapState map = MapState::kMissing;
  // Some stored token is a well-formed sealed text (Base64 of at least the
  // sealed overhead), whichever key it was sealed under.
  bool sealed_tokens = false;
  KeyOnMap keys[2];  // indexed by `KeyLabel`

  [[nodiscard]] const HomeFinding& home(KeyHome which) const {
    return homes[static_cast<std::size_t>(which)];
  }
};

enum class Refusal : std::uint8_t {
  kMapUnreadable,
  kHomeUnusable,           // `refusing_home` holds a damaged, linked or foreign record
  kNoKeyOverTokens,        // no key found while tokens are stored
  kKeyWithheld,            // no key found, and a home withheld what it holds
  kTokensUnderAnotherKey,  // the key found opens no sealed token, and a home was not read
  kCounterExhausted,
};

struct KeyDecision {
  enum class Action : std::uint8_t { kUse, kMakeNew, kRefuse };
  Action action = Action::kRefuse;

  // kUse: the key, the counter the seal uses (c; the homes get c + 1), the
  // homes to save to, and whether the counter was moved past stored tokens.
  KeyLabel key = KeyLabel::kFirst;
  std::uint32_t counter = 0;
  bool save_to[kKeyHomes] = {false, false};
  bool skipped_past_tokens = false;

  // kMakeNew: the home a new key goes to first.
  KeyHome new_home = KeyHome::kSecureStore;

  // kRefuse: why, and the home at fault for `kHomeUnusable`.
  Refusal refusal = Refusal::kMapUnreadable;
  KeyHome refusing_home = KeyHome::kSecureStore;
};

// The decision for `findings`, by the rules above. Pure.
[[nodiscard]] KeyDecision decide_key(const KeyFindings& findings);

// A home in this state may hold the store's key without having shown it.
[[nodiscard]] bool may_hide_a_key(HomeState state);

}  // namespace kiln_credential
