// The scan of the written layout against toml++'s reading of the same text:
// every text the scan accepts must give exactly the map toml++ gives, and
// every text the writer makes must be accepted. Checked on the layout's own
// samples, on generated maps full of awkward texts, on every small mutation
// of written files, and on escapes and forms the writer never makes; and the
// writer's fast test for its plain string form.

#include "token_map/token_map_scan.hpp"

#include <array>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/token_map_fixture.hpp"

namespace kiln_credential {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

std::string serialized(const TokenMap& map) {
  auto text = serialize_token_map(map);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

// The one rule: when the scan gives a map, toml++ reads the text and gives
// the same map. Returns whether the scan took the text.
bool scan_agrees_with_toml(std::string_view text) {
  const std::optional<TokenMap> scanned = scan_token_map(text);
  if (!scanned) return false;
  const auto read = parse_token_map_as_toml(text);
  EXPECT_TRUE(read.has_value()) << "the scan took a text that toml++ refuses: " << read.error().message();
  if (read) {
    EXPECT_EQ(*scanned, *read);
  }
  return true;
}

// Pieces for generated texts: the string forms and their escapes, quotes,
// bytes of the layout's own syntax, and UTF-8 of every length.
constexpr std::array kPieces = {
    ""sv,
    "a"sv,
    "Z9"sv,
    " "sv,
    "'"sv,
    "\""sv,
    "\\"sv,
    "\t"sv,
    "\n"sv,
    "\r"sv,
    "\b"sv,
    "\f"sv,
    "\x01"sv,
    "\x1f"sv,
    "\x7f"sv,
    "\0"sv,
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
    "\\u0041"sv,
    "'''"sv,
    "\"\"\""sv,
};

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  std::string text() {
    std::string out;
    for (std::size_t n = below(5); n > 0; --n) out += kPieces[below(kPieces.size())];
    return out;
  }

  TokenMap map() {
    TokenMap map;
    for (std::size_t r = below(4); r > 0; --r) {
      RemoteIdentity& remote = map.remotes.emplace_back();
      remote.remote = text();
      for (std::size_t t = below(4); t > 0; --t) {
        IdentityToken& token = remote.token.emplace_back();
        token.user_id = text();
        token.token = text();
        for (std::size_t d = below(4); d > 0; --d) token.acceptable_root_domains.push_back(text());
        if (below(2) == 0) token.refresh_token = text();
      }
    }
    return map;
  }

  std::size_t below(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }

 private:
  std::mt19937 random_;
};

TEST(TokenMapScanTest, TakesEveryWrittenTextAndGivesItsMap) {
  const TokenMap kMaps[] = {
      TokenMap{},
      testing::sample_map(),
      TokenMap{{RemoteIdentity{"R", {IdentityToken{"U", "T", {}, std::nullopt}}}}},
      TokenMap{{RemoteIdentity{"R", {IdentityToken{"U", "T", {"D"}, std::nullopt}}}}},
      TokenMap{{RemoteIdentity{"R1", {}}, RemoteIdentity{"R2",
                                                         {IdentityToken{"U2", "T2", {}, std::nullopt},
                                                          IdentityToken{"U1", "T1", {"A", "B", "C"}, "F"}}}}},
      TokenMap{{RemoteIdentity{"", {IdentityToken{"", "", {"", ""}, ""}}}}},
  };
  for (std::size_t i = 0; i < std::size(kMaps); ++i) {
    SCOPED_TRACE(fmt::format("map {}", i));
    const std::string text = serialized(kMaps[i]);
    EXPECT_EQ(scan_token_map(text), kMaps[i]);
    EXPECT_TRUE(scan_agrees_with_toml(text));
  }

  Generator generator(20261217);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(fmt::format("generated map {}", round));
    const TokenMap map = generator.map();
    const std::string text = serialized(map);
    EXPECT_EQ(scan_token_map(text), map);
    EXPECT_TRUE(scan_agrees_with_toml(text));
  }
}

// Every deletion, and insertions and replacements of the bytes that matter,
// at every place of a few written files: whatever the scan still takes,
// toml++ reads the same. Some of them change only a text (and the scan must
// follow); most break the layout or the TOML (and the scan must let go).
TEST(TokenMapScanTest, MutatedFilesAreRefusedOrReadAsTomlReadsThem) {
  constexpr std::string_view kBytes = "\"'\\\n\t\r u U0aD[],=#.\x80\xc3\xa9\xff\x7f\0"sv;
  Generator generator(7);
  std::vector<std::string> texts = {std::string(testing::kSample), std::string(testing::kEmptyMap)};
  texts.push_back(serialized(TokenMap{{RemoteIdentity{
      "h\xc3\xa9 \"q\"", {IdentityToken{"it's C:\\", "\x01\x7f\t", {"\\u", "'''"}, "\xf0\x9f\x98\x80"}}}}}));
  // A few generated files of several tables each, small enough to mutate at
  // every byte.
  while (texts.size() < 6) {
    std::string text = serialized(generator.map());
    if (text.size() > 200 && text.size() < 700) texts.push_back(std::move(text));
  }

  std::size_t taken = 0;
  std::size_t refused = 0;
  const auto check = [&](const std::string& mutated) {
    (scan_agrees_with_toml(mutated) ? taken : refused) += 1;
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
  // Both outcomes are common, so the rule above was tested both ways.
  EXPECT_GT(taken, 1000u);
  EXPECT_GT(refused, 1000u);
}

TEST(TokenMapScanTest, FormsTheWriterNeverMakesReadAsTomlReadsThem) {
  constexpr std::string_view kHead = "[[remotes]]\nremote = ";
  constexpr std::string_view kTail = "\ntoken = []\n";
  const struct {
    std::string_view name;
    std::string value;                  // as it stands after `remote = `
    std::optional<std::string> remote;  // what the scan gives, or nothing
  } kCases[] = {
      {"lower-case \\u", R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {"\\U above the BMP", R"("\U0001F600")", "\xf0\x9f\x98\x80"},
      {"\\u0000", R"("a\u0000b")", "a\0b"s},
      {"escapes back to back", R"("\\\"\b\t\n\f\r")", "\\\"\b\t\n\f\r"},
      {"literal with a backslash", R"('\u0041')", "\\u0041"},
      {"raw tab, which the writer escapes", "\"a\tb\"", std::nullopt},
      {"surrogate escape", R"("\uD800")", std::nullopt},
      {"escape above U+10FFFF", R"("\U00110000")", std::nullopt},
      {"\\e", R"("\e")", std::nullopt},
      {"\\x", R"("\x41")", std::nullopt},
      {"short \\u", R"("\u41")", std::nullopt},
      {"raw control", "\"a\x01\"", std::nullopt},
      {"raw delete", "'a\x7f'", std::nullopt},
      {"invalid UTF-8", "\"\xc3\x28\"", std::nullopt},
      {"encoded surrogate", "\"\xed\xa0\x80\"", std::nullopt},
      {"overlong", "'\xc0\xaf'", std::nullopt},
      {"cut UTF-8 before the quote", "\"\xe2\x9c\"", std::nullopt},
      {"multi-line string", "\"\"\"R\"\"\"", std::nullopt},
      {"unterminated", "\"R", std::nullopt},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    const std::string text = std::string(kHead) + row.value + std::string(kTail);
    const std::optional<TokenMap> scanned = scan_token_map(text);
    if (!row.remote) {
      EXPECT_FALSE(scanned.has_value());
      continue;
    }
    ASSERT_TRUE(scanned.has_value());
    EXPECT_EQ(*scanned, (TokenMap{{RemoteIdentity{*row.remote, {}}}}));
    EXPECT_TRUE(scan_agrees_with_toml(text));
  }

  // Valid TOML with the same content in another layout is left to toml++.
  constexpr std::string_view kOtherLayouts[] = {
      "remotes = []\n\n",
      "remotes=[]\n",
      "# a comment\nremotes = []\n",
      "[[remotes]]\r\nremote = \"R\"\r\ntoken = []\r\n",
      "[[remotes]]\nremote = \"R\"\ntoken = []\n\n",
      "[[remotes]]\ntoken = []\nremote = \"R\"\n",
      "[[remotes]]\nremote = \"R\" # here\ntoken = []\n",
      "remotes = [{ remote = \"R\", token = [] }]\n",
      "[[remotes]]\nremote = \"R\"\n\n[[remotes.token]]\nuser_id = \"U\"\ntoken = \"T\"\n",
      "[[remotes]]\nremote = \"R\"\n\n[[remotes.token]]\ntoken = \"T\"\nuser_id = \"U\"\n"
      "acceptable_root_domains = []\n",
      "[[remotes]]\nremote = \"R\"\n\n[[remotes.token]]\nuser_id = \"U\"\ntoken = \"T\"\n"
      "acceptable_root_domains = [ \"D\" ]\n",
      "[[remotes]]\nremote = \"R\"\n\n[[remotes.token]]\nuser_id = \"U\"\ntoken = \"T\"\n"
      "acceptable_root_domains = [\n  \"D\",\n]\n",
      "[[remotes]]\nremote = \"R\"\n\n[[remotes.token]]\nuser_id = \"U\"\ntoken = \"T\"\n"
      "acceptable_root_domains = []\nextra = 1\n",
  };
  for (const std::string_view text : kOtherLayouts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(scan_token_map(text).has_value());
  }
}

// The writer's test for its plain form looks at eight bytes at a time: a byte
// that needs another form is found at every place of a longer text.
TEST(TokenMapScanTest, PlainFormIsRefusedForASpecialByteAnywhere) {
  const std::string plain = "AQAAAB+/=it's \xc3\xa9-0123456789abcdef";
  EXPECT_TRUE(holds_as_basic_string(plain));
  EXPECT_TRUE(holds_as_basic_string(""));
  for (const char special : "\"\\\x01\t\n\x1f\x7f"sv) {
    for (std::size_t at = 0; at < plain.size(); ++at) {
      SCOPED_TRACE(fmt::format("byte {:#04x} at {}", static_cast<unsigned char>(special), at));
      EXPECT_FALSE(holds_as_basic_string(std::string(plain).replace(at, 1, 1, special)));
    }
  }
  EXPECT_FALSE(holds_as_basic_string("nul\0byte"s));
}

// The run ends at the first byte a basic string cannot hold as it is,
// wherever that falls among the blocks the bytes are tested in, and tells
// of bytes above ASCII before it but not of those after it.
TEST(TokenMapScanTest, RunEndsAtTheFirstSpecialByteAndSeesOnlyTheBytesBeforeIt) {
  for (std::size_t size = 0; size <= 40; ++size) {
    SCOPED_TRACE(fmt::format("{} bytes", size));
    const std::string plain(size, 'a');
    bool seen = false;
    EXPECT_EQ(basic_string_run(plain, seen), size);
    EXPECT_FALSE(seen);
    for (std::size_t at = 0; at < size; ++at) {
      SCOPED_TRACE(fmt::format("at {}", at));
      for (const char kept : " ~'\x80\xff"sv) {
        std::string text = plain;
        text[at] = kept;
        seen = false;
        EXPECT_EQ(basic_string_run(text, seen), size);
        EXPECT_EQ(seen, static_cast<unsigned char>(kept) >= 0x80);
      }
      for (const char special : "\"\\\x01\x1f\x7f\0"sv) {
        std::string text = plain;
        text[at] = special;
        if (at + 1 < size) text[at + 1] = '\xc3';
        seen = false;
        EXPECT_EQ(basic_string_run(text, seen), at);
        EXPECT_FALSE(seen);
        if (at > 0) {
          text[at - 1] = '\xc3';
          EXPECT_EQ(basic_string_run(text, seen), at);
          EXPECT_TRUE(seen);
        }
      }
    }
  }
}

// The public reading takes the scan's map where it can and toml++'s reading,
// errors included, everywhere else.
TEST(TokenMapScanTest, ParseGivesTheScannedMapOrTomlsResult) {
  const std::string written = serialized(testing::sample_map());
  EXPECT_EQ(parse_token_map(written), testing::sample_map());

  const std::string by_hand = "# edited\n" + written;
  EXPECT_FALSE(scan_token_map(by_hand).has_value());
  EXPECT_EQ(parse_token_map(by_hand), testing::sample_map());

  const std::string surrogate = "[[remotes]]\nremote = \"\\uDFFF\"\ntoken = []\n";
  const auto failed = parse_token_map(surrogate);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), parse_token_map_as_toml(surrogate).error().message());
  EXPECT_NE(failed.error().message().find("line 2"), std::string::npos) << failed.error().message();
}

}  // namespace
}  // namespace kiln_credential
