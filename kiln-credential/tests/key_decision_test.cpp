// The key phase's decision: a few scenarios by name, then every combination
// of home, map and selection states held to the invariants the decision
// promises.

#include "key/key_decision.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiln_credential {
namespace {

// No decision may hand this value out. A seed stores the counter after the one it used
// (key_phase_test.cpp uses 7 and finds 8 stored), so using the last value would leave a successor
// that wraps to 0. The highest usable counter is therefore kLast - 1.
constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
// These two index both homes and save_to. keeps_invariants also indexes homes by the numeric value
// of a KeyHome, so the positions have to agree with that enum.
constexpr std::size_t kSecure = 0;
constexpr std::size_t kFile = 1;

HomeFinding record(KeyLabel key, std::uint32_t counter) {
  return HomeFinding{HomeState::kRecord, key, counter};
}
// The key label and the counter are placeholders here; they carry meaning only beside kRecord.
HomeFinding state(HomeState home_state) { return HomeFinding{home_state, KeyLabel::kFirst, 0}; }

// The states' names for failure messages, in the order of the enum.
constexpr const char* kStateNames[] = {"none",    "not asked", "unreachable", "locked",
                                       "damaged", "linked",    "foreign",     "record"};

// Renders one set of findings as a single line, for example "fallback | secure not asked | file
// none | map tokens | key0 opens up to 9". The sweep has no scenario names, so this line is what
// identifies a broken case.
std::string describe(const KeyFindings& f) {
  std::string out = f.secure_store_selected ? "selected" : "fallback";
  for (std::size_t h = 0; h < kKeyHomes; ++h) {
    out += h == kSecure ? " | secure " : " | file ";
    out += kStateNames[static_cast<int>(f.homes[h].state)];
    if (f.homes[h].state == HomeState::kRecord) {
      out += " key" + std::to_string(static_cast<int>(f.homes[h].key)) + "@" +
             std::to_string(f.homes[h].counter);
    }
  }
  // Indexed by the numeric value of MapState, so the order has to follow that enum, as kStateNames
  // follows HomeState.
  static constexpr const char* kMaps[] = {"missing", "no tokens", "tokens", "unreadable"};
  out += std::string(" | map ") + kMaps[static_cast<int>(f.map)];
  for (int k = 0; k < 2; ++k) {
    if (!f.keys[k].opens_tokens) continue;
    out += " | key" + std::to_string(k) + " opens";
    // A key can open tokens without a counter being known; the bound is then left out instead of
    // being printed as 0.
    if (f.keys[k].highest_counter) out += " up to " + std::to_string(*f.keys[k].highest_counter);
  }
  return out;
}

// Scenarios the decision was built for, by name.
TEST(KeyDecisionTest, NamedScenarios) {
  // One scenario and the decision it must give. The counter and both save flags are compared only
  // for kUse; the other rows fill them with 0 and false.
  struct Case {
    const char* name;
    KeyFindings findings;
    KeyDecision::Action action;
    std::uint32_t counter;  // for kUse
    bool save_secure;
    bool save_file;
  };
  const auto findings = [](bool selected, HomeFinding secure, HomeFinding file, MapState map,
                           KeyOnMap first = {}, KeyOnMap second = {}) {
    KeyFindings f;
    // Tokens count as sealed unless a row says otherwise; the hand-written token row clears the
    // flag afterwards.
    f.sealed_tokens = map == MapState::kTokens;
    f.secure_store_selected = selected;
    f.homes[kSecure] = secure;
    f.homes[kFile] = file;
    f.map = map;
    f.keys[0] = first;
    f.keys[1] = second;
    return f;
  };
  using A = KeyDecision::Action;
  // The expected counters follow one rule: the highest stored copy, unless a token has reached it.
  // Copies 5 and 10 with tokens up to 9 give 10, while a copy of 3 with tokens up to 8 gives 8 + 1
  // = 9. With two keys, only the chosen key's copy and tokens count, so the 40 in the keyring has
  // no effect on the file's 9.
  const Case cases[] = {
      {"fresh store on a desktop: a new key in the keyring",
       findings(true, state(HomeState::kNone), state(HomeState::kNone), MapState::kMissing), A::kMakeNew, 0,
       false, false},
      {"fresh store without a session bus: a new key in the file",
       findings(true, state(HomeState::kUnreachable), state(HomeState::kNone), MapState::kMissing),
       A::kMakeNew, 0, false, false},
      {"a bus seed filed a token; a seed without the bus must not make a second key",
       findings(true, state(HomeState::kUnreachable), state(HomeState::kNone), MapState::kTokens), A::kRefuse,
       0, false, false},
      {"one key in both homes, the file ahead: the file's counter, saved to both",
       findings(true, record(KeyLabel::kFirst, 5), record(KeyLabel::kFirst, 10), MapState::kTokens,
                {true, 9}),
       A::kUse, 10, true, true},
      {"the file's copy without the bus: its counter, saved to it",
       findings(true, state(HomeState::kUnreachable), record(KeyLabel::kFirst, 12), MapState::kTokens,
                {true, 11}),
       A::kUse, 12, false, true},
      {"a key restored from an older copy: one seed skips past the stored tokens",
       findings(true, record(KeyLabel::kFirst, 3), state(HomeState::kNone), MapState::kTokens, {true, 8}),
       A::kUse, 9, true, false},
      {"two keys, the tokens under the file's",
       findings(true, record(KeyLabel::kFirst, 40), record(KeyLabel::kSecond, 9), MapState::kTokens,
                {false, std::nullopt}, {true, 8}),
       A::kUse, 9, false, true},
      {"the file's key opens no token and the keyring cannot be reached",
       findings(true, state(HomeState::kUnreachable), record(KeyLabel::kFirst, 4), MapState::kTokens),
       A::kRefuse, 0, false, false},
      {"hand-written tokens that no key opens do not stop a seed without the bus",
       [&] {
         // The same findings as the row before, with only the sealed flag cleared. That alone
         // turns the refusal into a use of the file's key at 4, because tokens that are not sealed
         // give no sign of another key.
         auto f =
             findings(true, state(HomeState::kUnreachable), record(KeyLabel::kFirst, 4), MapState::kTokens);
         f.sealed_tokens = false;
         return f;
       }(),
       A::kUse, 4, false, true},
      {"a locked keyring and no token: no new key beside what it may hold",
       findings(true, state(HomeState::kLocked), state(HomeState::kNone), MapState::kNoTokens), A::kRefuse, 0,
       false, false},
      {"a linked key file refuses even with a good keyring record",
       findings(true, record(KeyLabel::kFirst, 4), state(HomeState::kLinked), MapState::kTokens, {true, 3}),
       A::kRefuse, 0, false, false},
      {"the last counter value was used",
       findings(false, state(HomeState::kNotAsked), record(KeyLabel::kFirst, kLast), MapState::kNoTokens),
       A::kRefuse, 0, false, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const KeyDecision decision = decide_key(row.findings);
    // A wrong action ends the test here, since the counter and save flags below would then be
    // compared for a decision of another kind.
    ASSERT_EQ(decision.action, row.action) << describe(row.findings);
    if (row.action != A::kUse) continue;
    EXPECT_EQ(decision.counter, row.counter);
    EXPECT_EQ(decision.save_to[kSecure], row.save_secure);
    EXPECT_EQ(decision.save_to[kFile], row.save_file);
  }
}

// Checks one decision against the invariants and against the reason it
// gives; returns false (after recording the failure) so the sweep can stop
// at the first broken case.
bool keeps_invariants(const KeyFindings& f, const KeyDecision& d) {
  // EXPECT failures do not change the return value, so the branches below repeat the conditions
  // that should stop the sweep. A refusal whose reason is untrue simply returns false, and the
  // caller's FAIL reports it.
  const bool tokens = f.map == MapState::kTokens;
  bool any_record = false;
  bool any_unusable = false;
  bool any_hiding = false;
  for (const HomeFinding& home : f.homes) {
    any_record |= home.state == HomeState::kRecord;
    any_unusable |= home.state == HomeState::kDamaged || home.state == HomeState::kLinked ||
                    home.state == HomeState::kForeign;
    // Asks may_hide_a_key instead of listing states, so this check shares that function's view of
    // which homes count as unread.
    any_hiding |= may_hide_a_key(home.state);
  }
  // Kept apart from any_hiding because a locked home forbids a new key, while an unreachable one
  // does not when no token is stored: the second named scenario makes a key in the file in just
  // that state.
  const bool any_locked =
      f.homes[kSecure].state == HomeState::kLocked || f.homes[kFile].state == HomeState::kLocked;

  switch (d.action) {
    case KeyDecision::Action::kMakeNew: {
      // I1: never over a token, an unread map or a home that holds anything.
      EXPECT_FALSE(tokens);
      EXPECT_NE(f.map, MapState::kUnreadable);
      EXPECT_FALSE(any_record);
      EXPECT_FALSE(any_unusable);
      EXPECT_FALSE(any_locked);
      // The secure store gets the new key only if it is selected and answered that it holds
      // nothing. With kUnreachable or kNotAsked the key belongs in the file, even when the secure
      // store is selected.
      const bool to_secure = f.secure_store_selected && f.homes[kSecure].state == HomeState::kNone;
      EXPECT_EQ(d.new_home, to_secure ? KeyHome::kSecureStore : KeyHome::kFallbackFile);
      return !tokens && !any_record && !any_unusable && !any_locked && f.map != MapState::kUnreadable;
    }
    case KeyDecision::Action::kUse: {
      EXPECT_NE(f.map, MapState::kUnreadable);
      EXPECT_FALSE(any_unusable);
      const KeyOnMap& on_map = f.keys[static_cast<std::size_t>(d.key)];
      std::uint32_t highest_copy = 0;
      bool held = false;
      for (std::size_t h = 0; h < kKeyHomes; ++h) {
        const bool holds = f.homes[h].state == HomeState::kRecord && f.homes[h].key == d.key;
        // I2: every home holding the key is saved to, and no other.
        if (d.save_to[h] != holds) {
          ADD_FAILURE() << "home " << h << " saved " << d.save_to[h] << " holds " << holds;
          return false;
        }
        if (holds) {
          held = true;
          highest_copy = std::max(highest_copy, f.homes[h].counter);
        }
      }
      // The loop alone would accept a key that no home holds, provided both save flags were false,
      // and highest_copy would then be a meaningless 0.
      if (!held) {
        ADD_FAILURE() << "the key used is in no home";
        return false;
      }
      // I2: never below a stored copy, never at or below a stored token.
      if (d.counter < highest_copy || d.counter == kLast ||
          (on_map.highest_counter && d.counter <= *on_map.highest_counter)) {
        ADD_FAILURE() << "counter " << d.counter;
        return false;
      }
      // The counter moves no further than it must.
      const std::uint32_t expected = on_map.highest_counter && *on_map.highest_counter >= highest_copy
                                         ? *on_map.highest_counter + 1
                                         : highest_copy;
      // Equality also moves the counter: a copy of 7 with a token at 7 gives 8, since 7 is already
      // used. The + 1 cannot wrap, because a highest_counter of kLast has already failed the check
      // above: no counter is greater than it.
      EXPECT_EQ(d.counter, expected);
      EXPECT_EQ(d.skipped_past_tokens, expected != highest_copy);
      // One key in a store: a key that opens no token is used over tokens
      // only when no home could be hiding their key.
      if (tokens && f.sealed_tokens && !on_map.opens_tokens && any_hiding) {
        // Sealed tokens that this key does not open point to another key, which the unread home
        // may hold.
        ADD_FAILURE() << "used a key that opens no token while a home was not read";
        return false;
      }
      // Of two keys, the one that opens the tokens.
      for (const HomeFinding& home : f.homes) {
        // Only a record of the other key matters here. If both keys open tokens, or neither does,
        // either choice passes.
        if (home.state != HomeState::kRecord || home.key == d.key) continue;
        if (f.keys[static_cast<std::size_t>(home.key)].opens_tokens && !on_map.opens_tokens) {
          ADD_FAILURE() << "passed over the key that opens the tokens";
          return false;
        }
      }
      return !any_unusable && f.map != MapState::kUnreadable;
    }
    case KeyDecision::Action::kRefuse: {
      // I3 holds by shape: a refusal names no home to save to. What is
      // checked is that the refusal's reason is true of the findings.
      EXPECT_FALSE(d.save_to[kSecure] || d.save_to[kFile]);
      switch (d.refusal) {
        case Refusal::kMapUnreadable: return f.map == MapState::kUnreadable;
        case Refusal::kHomeUnusable: {
          // refusing_home is read for this refusal alone; the other reasons are judged from the
          // findings as a whole.
          const HomeState s = f.homes[static_cast<std::size_t>(d.refusing_home)].state;
          return s == HomeState::kDamaged || s == HomeState::kLinked || s == HomeState::kForeign;
        }
        case Refusal::kNoKeyOverTokens: return tokens && !any_record;
        case Refusal::kKeyWithheld: return !any_record && any_locked;
        case Refusal::kTokensUnderAnotherKey: return tokens && f.sealed_tokens && any_hiding;
        case Refusal::kCounterExhausted: {
          // Exhausted only if the key the rules pick has no counter left.
          std::uint32_t highest = 0;
          for (const HomeFinding& home : f.homes) {
            if (home.state == HomeState::kRecord) highest = std::max(highest, home.counter);
          }
          for (const KeyOnMap& key : f.keys) {
            if (key.highest_counter) highest = std::max(highest, *key.highest_counter);
          }
          // The bound is kLast - 1 because a token sealed with that counter leaves only kLast,
          // which may not be used. A stored copy of kLast is exhausted by itself.
          return highest >= kLast - 1;
        }
      }
      // Reached when the refusal holds a value that no case names, so a reason added without a
      // check here counts as broken.
      return false;
    }
  }
  return false;
}

TEST(KeyDecisionTest, EveryCombinationKeepsTheInvariants) {
  constexpr HomeState kStates[] = {HomeState::kNone,    HomeState::kNotAsked, HomeState::kUnreachable,
                                   HomeState::kLocked,  HomeState::kDamaged,  HomeState::kLinked,
                                   HomeState::kForeign, HomeState::kRecord};
  // Chosen to fall around the token counters below: 6 against 5 stays at 6, 7 against 7 moves to
  // 8, and 7 against 9 moves to 10. The top two values reach exhaustion.
  constexpr std::uint32_t kCounters[] = {0, 6, 7, kLast - 1, kLast};
  constexpr MapState kMaps[] = {MapState::kMissing, MapState::kNoTokens, MapState::kTokens,
                                MapState::kUnreadable};
  // What the map says of one key: opens nothing, or opens tokens up to a
  // counter (or with no counter worth reporting).
  std::vector<KeyOnMap> on_map = {{false, std::nullopt}, {true, std::nullopt}};
  for (std::uint32_t highest : {0u, 5u, 7u, 9u, kLast - 1, kLast}) on_map.push_back({true, highest});

  // The counters a home in `state` can carry: one placeholder unless it
  // holds a record.
  const auto counters_for = [&](HomeState s) {
    return s == HomeState::kRecord ? std::vector<std::uint32_t>(std::begin(kCounters), std::end(kCounters))
                                   : std::vector<std::uint32_t>{0};
  };

  std::size_t checked = 0;
  std::size_t by_action[3] = {0, 0, 0};
  for (const bool selected : {true, false}) {
    for (const HomeState secure : kStates) {
      for (const HomeState file : kStates) {
        const bool both = secure == HomeState::kRecord && file == HomeState::kRecord;
        // Whether the keys differ matters only when both homes hold a record; otherwise a single
        // pass avoids counting identical cases twice.
        for (const bool same_key : both ? std::vector<bool>{true, false} : std::vector<bool>{true}) {
          for (const std::uint32_t secure_counter : counters_for(secure)) {
            for (const std::uint32_t file_counter : counters_for(file)) {
              for (const MapState map : kMaps) {
                const std::size_t key_rows = map == MapState::kTokens ? on_map.size() : 1;
                const std::size_t second_rows = both && !same_key ? key_rows : 1;
                for (const bool sealed :
                     map == MapState::kTokens ? std::vector<bool>{true, false} : std::vector<bool>{false}) {
                  for (std::size_t first = 0; first < key_rows; ++first) {
                    for (std::size_t second = 0; second < second_rows; ++second) {
                      // A token that opens is a sealed text.
                      if (!sealed && (on_map[first].opens_tokens || on_map[second].opens_tokens)) continue;
                      KeyFindings f;
                      f.secure_store_selected = selected;
                      f.homes[kSecure] = {secure, KeyLabel::kFirst, secure_counter};
                      // A record found only in the file is labelled kFirst, so keys[0] describes
                      // it. kSecond appears only beside a different key in the secure store.
                      const KeyLabel file_key =
                          secure == HomeState::kRecord && !same_key ? KeyLabel::kSecond : KeyLabel::kFirst;
                      f.homes[kFile] = {file, file_key, file_counter};
                      f.map = map;
                      f.sealed_tokens = sealed;
                      f.keys[0] = on_map[first];
                      f.keys[1] = on_map[second];
                      const KeyDecision d = decide_key(f);
                      ++checked;
                      // Indexed by the numeric value of the action, so a further action needs a
                      // larger array and its own check below.
                      ++by_action[static_cast<int>(d.action)];
                      if (!keeps_invariants(f, d)) {
                        FAIL() << describe(f) << " -> action " << static_cast<int>(d.action) << " refusal "
                               << static_cast<int>(d.refusal) << " counter " << d.counter;
                      }
                    }
                  }
                }
              }
            }
          }
        }
      }
    }
  }
  // The sweep reached every kind of result, and as many cases as it means to.
  EXPECT_GT(by_action[0], 0u);
  EXPECT_GT(by_action[1], 0u);
  EXPECT_GT(by_action[2], 0u);
  // The loops give 6856 cases. For each value of selected, 144 home and counter combinations with
  // at most one key have 12 map rows each, and 25 with two different keys have 68 each: 1728 +
  // 1700 = 3428, doubled. Dropping one of the five counters would leave 5080 and fail here, so a
  // sweep that shrinks by accident is noticed.
  EXPECT_GT(checked, 6000u);
}

}  // namespace
}  // namespace kiln_credential
