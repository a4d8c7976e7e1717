// A seed's change of tokens.toml in its own text: which texts have a layout
// (exactly the writer's texts of plain strings), and that filing a token in
// such a text leaves, byte for byte, what the writer writes for the map
// with the token filed, on fixed files, generated maps and every small
// mutation of written files.

#include "token_map/written_layout.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiln_base/utf8.hpp"
#include "kiln_credential/seed.hpp"
#include "support/token_map_fixture.hpp"
#include "token_map/token_map_scan.hpp"

namespace kiln_credential {
namespace {

using namespace std::string_view_literals;

std::string serialized(const TokenMap& map) {
  auto text = serialize_token_map(map);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

// Texts the writer writes as they are between double quotes, then texts it
// quotes otherwise or escapes.
constexpr std::array kPlainPieces = {
    ""sv,
    "a"sv,
    "Z9"sv,
    " "sv,
    "'"sv,
    "#"sv,
    "="sv,
    ","sv,
    "]"sv,
    "[[remotes]]"sv,
    "\xc3\xa9"sv,
    "\xe2\x9c\x93"sv,
    "\xf0\x9f\x98\x80"sv,
    "\xc2\x85"sv,
    "\xef\xbb\xbf"sv,
    "https://h.example/r"sv,
    "AQAAAO8v/9DMQjguOodTWbqwgZo+bnQDQqbahUscZD1ZL/Wsyp/fdfJyDioyBHPpT3d1B9Ey2wS7AnJm=="sv,
};
constexpr std::array kOtherPieces = {"\""sv, "\\"sv, "\t"sv, "\n"sv, "\x01"sv, "\x7f"sv, "\\u0041"sv};

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  // Mostly plain pieces; with `other`, now and then one that is not.
  std::string text(bool other) {
    std::string out;
    for (std::size_t n = below(4); n > 0; --n) {
      out += other && below(8) == 0 ? kOtherPieces[below(kOtherPieces.size())]
                                    : kPlainPieces[below(kPlainPieces.size())];
    }
    return out;
  }

  TokenMap map(bool other) {
    TokenMap map;
    for (std::size_t r = below(4); r > 0; --r) {
      RemoteIdentity& remote = map.remotes.emplace_back();
      remote.remote = text(other);
      for (std::size_t t = below(4); t > 0; --t) remote.token.push_back(token(other));
    }
    return map;
  }

  IdentityToken token(bool other) {
    IdentityToken token;
    token.user_id = text(other);
    token.token = text(other);
    for (std::size_t d = below(4); d > 0; --d) token.acceptable_root_domains.push_back(text(other));
    if (below(2) == 0) token.refresh_token = text(other);
    return token;
  }

  std::size_t below(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }

 private:
  std::mt19937 random_;
};

bool all_plain(const TokenMap& map) {
  const auto plain = [](std::string_view text) { return holds_as_basic_string(text); };
  for (const RemoteIdentity& remote : map.remotes) {
    if (!plain(remote.remote)) return false;
    for (const IdentityToken& token : remote.token) {
      if (!plain(token.user_id) || !plain(token.token)) return false;
      for (const std::string& domain : token.acceptable_root_domains) {
        if (!plain(domain)) return false;
      }
      if (token.refresh_token && !plain(*token.refresh_token)) return false;
    }
  }
  return true;
}

// What a layout says of its text, as a map without domains: the remotes'
// texts and, per token, the user id, the sealed text and the refresh token,
// read from the spans; and the same of a map.
TokenMap seen_through(std::string_view text, const WrittenLayout& layout) {
  TokenMap seen;
  std::size_t t = 0;
  for (const WrittenLayout::Remote& remote : layout.remotes) {
    RemoteIdentity& out = seen.remotes.emplace_back();
    out.remote = remote.remote.in(text);
    for (; t < remote.tokens_end; ++t) {
      const WrittenLayout::Token& token = layout.tokens[t];
      IdentityToken& filed = out.token.emplace_back();
      filed.user_id = token.user_id.in(text);
      filed.token = token.sealed.in(text);
      if (token.refresh != 0) filed.refresh_token = text.substr(token.refresh, token.end - 2 - token.refresh);
    }
  }
  return seen;
}

TokenMap without_domains(TokenMap map) {
  for (RemoteIdentity& remote : map.remotes) {
    for (IdentityToken& token : remote.token) token.acceptable_root_domains.clear();
  }
  return map;
}

TEST(WrittenLayoutTest, WrittenTextsOfPlainStringsHaveALayoutThatPointsAtTheirTexts) {
  std::vector<TokenMap> maps = {
      TokenMap{},
      testing::sample_map(),
      TokenMap{{RemoteIdentity{"R", {IdentityToken{"U", "T", {"D"}, std::nullopt}}}}},
      TokenMap{{RemoteIdentity{"", {IdentityToken{"", "", {"", ""}, ""}}}}},
      TokenMap{{RemoteIdentity{"R1", {}}, RemoteIdentity{"R2", {}}}},
      TokenMap{{RemoteIdentity{"it's \"quoted\"", {}}}},
      TokenMap{{RemoteIdentity{"R", {IdentityToken{"U", "T", {"D"}, "a\tb"}}}}},
      TokenMap{{RemoteIdentity{"R", {IdentityToken{"U", "T", {"C:\\"}, std::nullopt}}}}},
  };
  Generator generator(20261218);
  for (int round = 0; round < 300; ++round) maps.push_back(generator.map(round % 2 == 0));

  std::size_t with_layout = 0;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    SCOPED_TRACE(fmt::format("map {}", i));
    const std::string text = serialized(maps[i]);
    const std::optional<WrittenLayout> layout = find_written_layout(text);
    ASSERT_EQ(layout.has_value(), all_plain(maps[i])) << text;
    if (!layout) continue;
    ++with_layout;
    EXPECT_EQ(seen_through(text, *layout), without_domains(maps[i]));
    for (const WrittenLayout::Token& token : layout->tokens) {
      EXPECT_TRUE(text.substr(token.begin).starts_with("[[remotes.token]]\n"));
      EXPECT_EQ(text[token.end - 1], '\n');
    }
  }
  // Both answers were given often.
  EXPECT_GT(with_layout, 100u);
  EXPECT_GT(maps.size() - with_layout, 30u);
}

// Whatever text has a layout, the writer writes back as it is: a deletion,
// insertion or replacement anywhere in a written file either takes the
// layout away or leaves a text that is the writer's for its own map.
TEST(WrittenLayoutTest, OnlyTextsTheWriterWritesBackAsTheyAreHaveALayout) {
  constexpr std::string_view kBytes = "\"'\\\n u0[],=#\x80\xc3\xa9\xff\x7f\0"sv;
  Generator generator(11);
  std::vector<std::string> texts = {std::string(testing::kSample), std::string(testing::kEmptyMap)};
  while (texts.size() < 5) {
    std::string text = serialized(generator.map(false));
    if (text.size() > 150 && text.size() < 500) texts.push_back(std::move(text));
  }

  std::size_t kept = 0;
  std::size_t lost = 0;
  const auto check = [&](const std::string& mutated) {
    const std::optional<WrittenLayout> layout = find_written_layout(mutated);
    if (!layout) {
      ++lost;
      return;
    }
    ++kept;
    const std::optional<TokenMap> map = scan_token_map(mutated);
    ASSERT_TRUE(map.has_value()) << mutated;
    EXPECT_EQ(serialized(*map), mutated);
    EXPECT_EQ(seen_through(mutated, *layout), without_domains(*map));
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    for (std::size_t at = 0; at <= text.size(); ++at) {
      SCOPED_TRACE(fmt::format("at byte {}", at));
      if (at < text.size()) check(std::string(text).erase(at, 1));
      check(text.substr(0, at));
      for (const char byte : kBytes) {
        check(std::string(text).insert(at, 1, byte));
        if (at < text.size()) check(std::string(text).replace(at, 1, 1, byte));
      }
    }
  }
  EXPECT_GT(kept, 1000u);
  EXPECT_GT(lost, 1000u);

  // Texts the scan reads, in forms the writer would not write for them.
  constexpr std::string_view kHead = "[[remotes]]\nremote = \"R\"\n\n[[remotes.token]]\nuser_id = \"U\"\n";
  const std::string kNotWritten[] = {
      std::string(kHead) + "token = 'T'\nacceptable_root_domains = []\n",
      std::string(kHead) + "token = \"\\u0054\"\nacceptable_root_domains = []\n",
      std::string(kHead) + "token = \"T\"\nacceptable_root_domains = [\n    \"D\",\n]\n",
      std::string(kHead) + "token = \"T\"\nacceptable_root_domains = ['D']\n",
      std::string(kHead) + "token = \"T\"\nacceptable_root_domains = []\nrefresh_token = 'F'\n",
  };
  for (const std::string& text : kNotWritten) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(scan_token_map(text).has_value());
    EXPECT_FALSE(find_written_layout(text).has_value());
  }
}

struct Filing {
  std::string_view name;
  std::string remote;
  IdentityToken token;
};

// Files `filing` both ways: into the text, and into the map that is then
// written. The text must come out as the written map, or both must fail
// alike and the text stay as it was.
void expect_same_as_the_writer(const std::string& text, const Filing& filing) {
  SCOPED_TRACE(filing.name);
  const std::optional<WrittenLayout> layout = find_written_layout(text);
  ASSERT_TRUE(layout.has_value()) << text;
  std::optional<TokenMap> map = scan_token_map(text);
  ASSERT_TRUE(map.has_value());
  file_identity_token(*map, filing.remote, filing.token);
  const auto written = serialize_token_map(*map);

  std::string changed = text;
  const auto filed = file_in_written_text(changed, *layout, filing.remote, filing.token);
  ASSERT_EQ(filed.has_value(), written.has_value());
  if (written) {
    EXPECT_EQ(changed, *written);
  } else {
    EXPECT_EQ(filed.error().message(), written.error().message());
    EXPECT_EQ(changed, text);
  }
}

IdentityToken token_of(std::string user, std::string sealed, std::vector<std::string> domains = {},
                       std::optional<std::string> refresh = std::nullopt) {
  return IdentityToken{std::move(user), std::move(sealed), std::move(domains), std::move(refresh)};
}

TEST(WrittenLayoutTest, FilingInTheTextLeavesWhatTheWriterWritesForTheFiledMap) {
  // Two remotes of the same text (the first counts), one with two users,
  // one with the same user twice, and a remote with no tokens.
  const std::string several = serialized(TokenMap{{
      RemoteIdentity{"svc://h/a", {token_of("u1", "A1", {"h"}), token_of("u2", "A2", {"h", "x"}, "F2")}},
      RemoteIdentity{"svc://h/empty", {}},
      RemoteIdentity{"svc://h/a", {token_of("u1", "shadowed")}},
      RemoteIdentity{"svc://h/b", {token_of("u3", "B1", {}, "F3"), token_of("u3", "B2")}},
  }});
  const Filing kFilings[] = {
      {"the first remote's first user", "svc://h/a", token_of("u1", "NEW", {"h"})},
      {"a user with a refresh token, which stays", "svc://h/a", token_of("u2", "NEW", {}, "dropped")},
      {"trailing slashes", "svc://h/a///", token_of("u2", "NEW", {"d1", "d2", "d3"})},
      {"a new user after the remote's last", "svc://h/a", token_of("u9", "NEW", {"h"}, "kept")},
      {"into the empty list", "svc://h/empty", token_of("u1", "NEW", {"h"})},
      {"the first of a user's two tokens", "svc://h/b", token_of("u3", "NEW", {"\xc3\xa9"})},
      {"a new user in the last remote", "svc://h/b", token_of("u4", "NEW")},
      {"a new remote", "svc://h/c/", token_of("u1", "NEW", {"c", "d"})},
      {"a remote of another case", "SVC://h/a", token_of("u1", "NEW")},
      {"a user id outside ASCII", "svc://h/a", token_of("\xc3\xbc", "NEW", {"h"})},
      {"texts the writer quotes otherwise", "svc://h/\"q\"", token_of("it's", "T\\", {"\t", "a"})},
      {"a user id that is not UTF-8", "svc://h/a", token_of("\xc3", "NEW")},
      {"a new user whose domain is not UTF-8", "svc://h/a", token_of("u9", "NEW", {"ok", "\xff"})},
      {"a new remote that is not UTF-8", "svc://h/\xe2\x9c", token_of("u1", "NEW")},
      {"a sealed text that is not UTF-8", "svc://h/empty", token_of("u1", "\x80")},
  };
  for (const std::string& text : {several, std::string(testing::kSample), std::string(testing::kEmptyMap)}) {
    SCOPED_TRACE(text);
    for (const Filing& filing : kFilings) expect_same_as_the_writer(text, filing);
  }

  // Generated maps, each with a filing under one of its remotes or a new
  // one, for one of its users or a new one.
  Generator generator(5);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(fmt::format("generated map {}", round));
    const TokenMap map = generator.map(false);
    Filing filing{"generated", generator.text(false), generator.token(round % 5 == 0)};
    if (!map.remotes.empty() && generator.below(4) != 0) {
      const RemoteIdentity& remote = map.remotes[generator.below(map.remotes.size())];
      filing.remote = remote.remote;
      if (!remote.token.empty() && generator.below(2) == 0) {
        filing.token.user_id = remote.token[generator.below(remote.token.size())].user_id;
      }
    }
    expect_same_as_the_writer(serialized(map), filing);
  }
}

}  // namespace
}  // namespace kiln_credential
