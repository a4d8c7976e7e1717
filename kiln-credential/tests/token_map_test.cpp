// The token map file: the byte-exact layout and the string forms, reading
// other TOML with the same content, the record rules, and loading and
// storing the file with its log records. The POSIX-only cases (file modes,
// stores cut short by a file size limit, path length limits) are in
// token_map_posix_test.cpp.
//
// A little over 400 lines: most of it is the byte-exact layout tables.

#include "kiln_credential/token_map.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiln_error_set/io_error.hpp"
#include "kiln_testing/fixtures.hpp"
#include "kiln_testing/os_codes.hpp"
#include "support/token_map_fixture.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::LogCapture;
using kiln_testing::read_file;
using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;
using kiln_testing::write_file;
using testing::kEmptyMap;
using testing::kSample;
using testing::sample_map;
using testing::TokenMapFileTest;

std::string serialized(const TokenMap& map) {
  auto text = serialize_token_map(map);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

TokenMap parsed(std::string_view text) {
  auto map = parse_token_map(text);
  EXPECT_TRUE(map.has_value()) << map.error().message();
  return map.value_or(TokenMap{});
}

TEST(TokenMapFormatTest, WritesAndReadsTheTwoSamplesExactly) {
  EXPECT_EQ(serialized(sample_map()), kSample);
  EXPECT_EQ(parsed(kSample), sample_map());
  EXPECT_EQ(serialized(TokenMap{}), kEmptyMap);
  EXPECT_EQ(parsed(kEmptyMap), TokenMap{});
}

TEST(TokenMapFormatTest, LayoutOfTokensListsAndTables) {
  const struct {
    std::string_view name;
    TokenMap map;
    std::string_view text;
  } kCases[] = {
      {"no domains and no refresh token",
       TokenMap{{RemoteIdentity{"R", {IdentityToken{"U", "T", {}, std::nullopt}}}}},
       "[[remotes]]\nremote = \"R\"\n\n[[remotes.token]]\nuser_id = \"U\"\ntoken = \"T\"\n"
       "acceptable_root_domains = []\n"},
      {"one domain stays on its line",
       TokenMap{{RemoteIdentity{"R", {IdentityToken{"U", "T", {"D"}, std::nullopt}}}}},
       "[[remotes]]\nremote = \"R\"\n\n[[remotes.token]]\nuser_id = \"U\"\ntoken = \"T\"\n"
       "acceptable_root_domains = [\"D\"]\n"},
      {"three domains, one per line",
       TokenMap{{RemoteIdentity{"R", {IdentityToken{"U", "T", {"A", "B", "C"}, "F"}}}}},
       "[[remotes]]\nremote = \"R\"\n\n[[remotes.token]]\nuser_id = \"U\"\ntoken = \"T\"\n"
       "acceptable_root_domains = [\n    \"A\",\n    \"B\",\n    \"C\",\n]\nrefresh_token = "
       "\"F\"\n"},
      {"empty remote first, then two tokens in order",
       TokenMap{{RemoteIdentity{"R1", {}}, RemoteIdentity{"R2",
                                                          {IdentityToken{"U2", "T2", {}, std::nullopt},
                                                           IdentityToken{"U1", "T1", {"D"}, std::nullopt}}}}},
       "[[remotes]]\nremote = \"R1\"\ntoken = []\n\n[[remotes]]\nremote = \"R2\"\n\n"
       "[[remotes.token]]\nuser_id = \"U2\"\ntoken = \"T2\"\nacceptable_root_domains = []\n\n"
       "[[remotes.token]]\nuser_id = \"U1\"\ntoken = \"T1\"\nacceptable_root_domains = [\"D\"]\n"},
      {"empty remotes only", TokenMap{{RemoteIdentity{"R1", {}}, RemoteIdentity{"R2", {}}}},
       "[[remotes]]\nremote = \"R1\"\ntoken = []\n\n[[remotes]]\nremote = \"R2\"\ntoken = []\n"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(serialized(row.map), row.text);
    EXPECT_EQ(parsed(row.text), row.map);
  }
}

TEST(TokenMapFormatTest, EveryTextTakesItsFormAndReadsBackUnchanged) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string_view form;
  } kCases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"it's", R"("it's")"},
      {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      // A C1 control is no TOML control character and stays raw.
      {"\xc2\x85", "\"\xc2\x85\""},
      {R"(say "hi")", R"('say "hi"')"},
      {R"(C:\path\)", R"('C:\path\')"},
      {R"(both ' and ")", R"("both ' and \"")"},
      {R"(it's C:\)", R"("it's C:\\")"},
      {"tab\there", R"("tab\there")"},
      {"line\nbreak\r\n", R"("line\nbreak\r\n")"},
      {"\b\f", R"("\b\f")"},
      {"quote\"\nbreak", R"("quote\"\nbreak")"},
      {"\x01\x1f", R"("\u0001\u001F")"},
      {"del\x7f", R"("del\u007F")"},
      {"nul\0byte"s, R"("nul\u0000byte")"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.form);
    const TokenMap map{
        {RemoteIdentity{row.text, {IdentityToken{row.text, row.text, {row.text, row.text}, row.text}}}}};
    const std::string text = serialized(map);
    EXPECT_TRUE(text.starts_with("[[remotes]]\nremote = " + std::string(row.form) + "\n")) << text;
    EXPECT_NE(text.find("\nrefresh_token = " + std::string(row.form) + "\n"), std::string::npos);
    EXPECT_EQ(parsed(text), map);
  }
}

TEST(TokenMapFormatTest, ReadsOtherTomlWithTheSameContent) {
  constexpr std::string_view kOtherForm = R"(
# written by hand
version = 3
remotes = [
  { token = [
      { token = 'T1', user_id = "U1", extra = 1, refresh_token = """F1""" },
      { user_id = "U2", token = "T2", acceptable_root_domains = [ 'A', "B" ] },
    ], remote = "R1", comment = "ignored" },
]
)";
  const TokenMap expected{{RemoteIdentity{
      "R1", {IdentityToken{"U1", "T1", {}, "F1"}, IdentityToken{"U2", "T2", {"A", "B"}, std::nullopt}}}}};
  EXPECT_EQ(parsed(kOtherForm), expected);
  // The next store writes the fixed layout, with an empty list where the
  // domains were missing and without the unknown keys.
  EXPECT_EQ(serialized(parsed(kOtherForm)),
            "[[remotes]]\nremote = \"R1\"\n\n[[remotes.token]]\nuser_id = \"U1\"\ntoken = \"T1\"\n"
            "acceptable_root_domains = []\nrefresh_token = \"F1\"\n\n[[remotes.token]]\n"
            "user_id = \"U2\"\ntoken = \"T2\"\nacceptable_root_domains = [\n    \"A\",\n    \"B\",\n]\n");
}

TEST(TokenMapFormatTest, ContentThatBreaksARecordRuleFailsTheWholeRead) {
  const struct {
    std::string_view text;
    std::string_view message;
  } kCases[] = {
      {"", "missing field `remotes`"},
      {"other = 1\n[more]\nremotes = []\n", "missing field `remotes`"},
      {"remotes = \"R\"\n",
       "invalid type for remotes at line 1, column 11: expected an array, found a string"},
      {"remotes = [1]\n", "invalid type for remotes[0] at line 1, column 12: expected a table"},
      {"[[remotes]]\ntoken = []\n", "missing field `remote` in remotes[0] at line 1"},
      {"[[remotes]]\nremote = \"R\"\n", "missing field `token` in remotes[0]"},
      {"[[remotes]]\nremote = 5\ntoken = []\n",
       "invalid type for remotes[0].remote at line 2, column 10: expected a string, found an "
       "integer"},
      {"[[remotes]]\nremote = \"R\"\ntoken = \"T\"\n",
       "invalid type for remotes[0].token at line 3, column 9: expected an array, found a string"},
      {"[[remotes]]\nremote = \"R\"\ntoken = [[]]\n",
       "invalid type for remotes[0].token[0] at line 3, column 10: expected a table, found an "
       "array"},
      {"[[remotes]]\nremote = \"R\"\n[[remotes.token]]\ntoken = \"T\"\n",
       "missing field `user_id` in remotes[0].token[0] at line 3"},
      {"[[remotes]]\nremote = \"R\"\n[[remotes.token]]\nuser_id = \"U\"\n",
       "missing field `token` in remotes[0].token[0]"},
      {"[[remotes]]\nremote = \"R\"\n[[remotes.token]]\nuser_id = true\ntoken = \"T\"\n",
       "invalid type for remotes[0].token[0].user_id at line 4, column 11: expected a string, "
       "found "
       "a boolean"},
      {"[[remotes]]\nremote = \"R\"\n[[remotes.token]]\nuser_id = \"U\"\ntoken = \"T\"\n"
       "acceptable_root_domains = \"D\"\n",
       "invalid type for remotes[0].token[0].acceptable_root_domains at line 6"},
      {"[[remotes]]\nremote = \"R\"\n[[remotes.token]]\nuser_id = \"U\"\ntoken = \"T\"\n"
       "acceptable_root_domains = [\"D\", 1.5]\n",
       "invalid type for remotes[0].token[0].acceptable_root_domains[1] at line 6, column 33: "
       "expected a string, found a float"},
      {"[[remotes]]\nremote = \"R\"\n[[remotes.token]]\nuser_id = \"U\"\ntoken = \"T\"\n"
       "refresh_token = 1979-05-27\n",
       "invalid type for remotes[0].token[0].refresh_token at line 6, column 17: expected a "
       "string, found a date"},
      // The parser's own messages, with the place where it stopped.
      {"remotes = [\n", "encountered end-of-file at line 1, column 13"},
      {"remotes = []\nremotes = []\n", "at line 2, column 1"},
      {"remotes = [\"\\x41\"]\n", "at line 1, column 14"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.text);
    auto map = parse_token_map(row.text);
    ASSERT_FALSE(map.has_value());
    EXPECT_NE(map.error().message().find(row.message), std::string::npos) << map.error().message();
  }
}

// A map large enough that its file is read in pieces on several threads,
// with every form a record can take: remotes without tokens, several tokens,
// no, one and several domains, refresh tokens.
TokenMap large_map(std::size_t remotes) {
  TokenMap map;
  for (std::size_t i = 0; i < remotes; ++i) {
    RemoteIdentity remote{fmt::format("https://host{}.example/org/repo{}", i % 97, i), {}};
    for (std::size_t t = 0; t < i % 3; ++t) {
      std::vector<std::string> domains;
      for (std::size_t d = 0; d < (i + t) % 4; ++d) domains.push_back(fmt::format("d{}.example", d));
      std::optional<std::string> refresh;
      if ((i + t) % 5 == 0) refresh = fmt::format("refresh-{}-{}", i, t);
      remote.token.push_back(IdentityToken{fmt::format("user{}-{}", i, t),
                                           fmt::format("AQAAA{:0>40}", i * 3 + t), std::move(domains),
                                           std::move(refresh)});
    }
    map.remotes.push_back(std::move(remote));
  }
  return map;
}

// The line (from 1) on which `offset` of `text` lies.
std::size_t line_at(std::string_view text, std::size_t offset) {
  const auto end = text.begin() + static_cast<std::ptrdiff_t>(offset);
  return static_cast<std::size_t>(std::count(text.begin(), end, '\n')) + 1;
}

// After a line-ending backslash only spaces, tabs and line breaks go. A
// space outside ASCII there is part of the value: the reader must not drop
// it and return another value (which a seed would then write back), so the
// text is refused, naming its line; plain spaces are trimmed as TOML says.
TEST(TokenMapFormatTest, SpacesOutsideAsciiAfterALineEndingBackslashAreNeverDropped) {
  const auto map_with_remote = [](std::string_view value) {
    return "[[remotes]]\nremote = \"\"\"" + std::string(value) + "\"\"\"\ntoken = []\n";
  };
  auto trimmed = parse_token_map(map_with_remote("svc://a\\\n   \t\n  /r"));
  ASSERT_TRUE(trimmed.has_value()) << trimmed.error().display();
  EXPECT_EQ(trimmed->remotes[0].remote, "svc://a/r");

  for (const std::string_view space :
       {"\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x8b", "\xe3\x80\x80", "\xef\xbb\xbf"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(space)));
    for (const std::string& continuation :
         {"\\\n" + std::string(space), "\\\r\n  " + std::string(space), "\\ \n\n" + std::string(space)}) {
      auto read = parse_token_map(map_with_remote("svc://a" + continuation + "/r"));
      if (read) {
        // Read at all, it must be the exact value.
        EXPECT_EQ(read->remotes[0].remote, "svc://a" + std::string(space) + "/r");
        continue;
      }
      EXPECT_NE(read.error().display().find(
                    "line 2: the line-ending backslash is followed by a space outside ASCII"),
                std::string::npos)
          << read.error().display();
    }
  }
}

TEST(TokenMapFormatTest, LargeFilesReadExactlyAsTheWholeTextReads) {
  const TokenMap map = large_map(5000);
  const std::string text = serialized(map);
  ASSERT_GT(text.size(), std::size_t{512} << 10);
  EXPECT_EQ(parsed(text), map);

  // A multi-line string: a line inside it could look like a header, so the
  // text is read whole, with the same result.
  std::string multi_line = text;
  const std::string token_line = fmt::format("token = \"AQAAA{:0>40}\"\n", 2500 * 3);
  const std::size_t token_at = multi_line.find(token_line);
  ASSERT_NE(token_at, std::string::npos);
  multi_line.replace(token_at, token_line.size(),
                     fmt::format("token = \"\"\"\nAQAAA{:0>40}\"\"\"\n", 2500 * 3));
  EXPECT_EQ(parsed(multi_line), map);

  // A wrong type late in the file is reported at its place in the whole text.
  std::string wrong_type = text;
  const std::string user_line = "user_id = \"user4990-0\"\n";
  const std::size_t user_at = wrong_type.find(user_line);
  ASSERT_NE(user_at, std::string::npos);
  wrong_type.replace(user_at, user_line.size(), "user_id = 4990\n");
  auto failed = parse_token_map(wrong_type);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            fmt::format("invalid type for remotes[4990].token[0].user_id at line {}, column 11: "
                        "expected a string, found an integer",
                        line_at(wrong_type, user_at)));

  // The same table defined in two far-apart pieces is a clash in the whole.
  std::string clash = text;
  const std::string late_remote =
      fmt::format("[[remotes]]\nremote = \"https://host{}.example/org/repo{}\"\n", 4989 % 97, 4989);
  const std::size_t late_at = clash.find(late_remote);
  ASSERT_NE(late_at, std::string::npos);
  clash.insert(late_at, "[x]\na = 1\n\n");
  const std::string early_remote = "[[remotes]]\nremote = \"https://host10.example/org/repo10\"\n";
  const std::size_t early_at = clash.find(early_remote);
  ASSERT_NE(early_at, std::string::npos);
  clash.insert(early_at, "[x]\nb = 1\n\n");
  failed = parse_token_map(clash);
  ASSERT_FALSE(failed.has_value());
  const std::size_t second_at = clash.find("[x]\na = 1\n");
  EXPECT_NE(failed.error().message().find(fmt::format("at line {}, column", line_at(clash, second_at))),
            std::string::npos)
      << failed.error().message();
  // Without the clash, tables beside the remotes are read past, as in a
  // small file.
  clash.replace(clash.find("[x]\na = 1\n"), 3, "[y]");
  EXPECT_EQ(parsed(clash), map);
}

TEST(TokenMapFormatTest, TextThatIsNotUtf8CannotBeWrittenAndIsNotShown) {
  const std::string bad = "abc\xff";
  TokenMap map{{RemoteIdentity{"R", {IdentityToken{"U", "T", {"D1", bad}, std::nullopt}}}}};
  auto text = serialize_token_map(map);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "remotes[0].token[0].acceptable_root_domains[1] is not valid UTF-8");
  map.remotes[0].token[0].acceptable_root_domains.pop_back();
  map.remotes[0].token[0].refresh_token = bad;
  EXPECT_EQ(serialize_token_map(map).error().message(),
            "remotes[0].token[0].refresh_token is not valid UTF-8");
}

TEST_F(TokenMapFileTest, StoreCreatesAFileThatLoadReadsBack) {
  LogCapture capture;
  ASSERT_TRUE(store_token_map(sample_map()).has_value());
  EXPECT_EQ(read_file(file()), kSample);
  EXPECT_EQ(directory_names(), std::vector<std::string>{"tokens.toml"});

  auto loaded = load_token_map();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(*loaded, sample_map());

  ASSERT_TRUE(store_token_map(TokenMap{}).has_value());
  EXPECT_EQ(read_file(file()), kEmptyMap);
  EXPECT_EQ(load_token_map().value(), TokenMap{});
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(TokenMapFileTest, LoadThenStoreReproducesTheFileByteForByte) {
  const TokenMap awkward{{
      RemoteIdentity{"https://host/repo", {IdentityToken{"a\"b", "AQAAA+/=", {"x'y"}, "\t"}}},
      RemoteIdentity{"R\\2", {}},
  }};
  for (const std::string& original : {std::string(kSample), serialized(awkward)}) {
    SCOPED_TRACE(original);
    std::filesystem::create_directories(base_);
    write_file(file(), original);
    auto loaded = load_token_map();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    ASSERT_TRUE(store_token_map(*loaded).has_value());
    EXPECT_EQ(read_file(file()), original);
  }
}

TEST_F(TokenMapFileTest, StoringOverALongerFileLeavesNothingOfIt) {
  std::filesystem::create_directories(base_);
  write_file(file(), std::string(kSample) + std::string(4096, '#') + "\n");
  ASSERT_TRUE(store_token_map(TokenMap{}).has_value());
  EXPECT_EQ(read_file(file()), kEmptyMap);
}

TEST_F(TokenMapFileTest, MissingFileFailsWithANoticeAndIsToldApart) {
  LogCapture capture;
  auto loaded = load_token_map();
  ASSERT_FALSE(loaded.has_value());
  const std::string system_text = kiln_error_set::os_error_message(kiln_testing::os_codes::kMissingDirectory);
  EXPECT_EQ(loaded.error().display(), "Failed to load token map: " + system_text);
  EXPECT_TRUE(is_missing_token_map(loaded.error()));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 2u);
  EXPECT_EQ(records[0].target, "kiln_credential::token_store");
  // The record names the file; the error stays the system's own, which is
  // how a missing map is told apart.
  EXPECT_EQ(records[0].message, "Failed to load token map file: \"" + file().string() + "\": " + system_text);
  // Reading never creates the base directory.
  EXPECT_FALSE(std::filesystem::exists(base_));
}

TEST_F(TokenMapFileTest, UnreadableOrInvalidContentFailsAtLevelFourAndStaysAsItIs) {
  const struct {
    std::string_view name;
    std::string content;
    std::string record;
  } kCases[] = {
      {"not UTF-8", "remotes = []\n# \xc3\x28\n",
       "Failed to read token map file in {}: stream did not contain valid UTF-8"},
      {"empty", "", "Failed to parse token map file in {}: missing field `remotes`"},
      {"only unknown keys", "other = []\n", "Failed to parse token map file in {}: missing field `remotes`"},
      {"not TOML", "[[remotes]\n", "Failed to parse token map file in {}: "},
      {"wrong type", "remotes = 1\n",
       "Failed to parse token map file in {}: invalid type for remotes at line 1, column 11: "
       "expected an array, found an integer"},
  };
  std::filesystem::create_directories(base_);
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    write_file(file(), row.content);
    LogCapture capture;
    auto loaded = load_token_map();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_FALSE(is_missing_token_map(loaded.error()));
    const std::string prefix = fmt::format(fmt::runtime(row.record), file().string());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 4u);
    EXPECT_TRUE(records[0].message.starts_with(prefix)) << records[0].message;
    // The error is the same cause under the file's name and the load's context.
    const std::string cause = records[0].message.substr(records[0].message.find(": ") + 2);
    EXPECT_EQ(loaded.error().display(), "Failed to load token map: \"" + file().string() + "\": " + cause);
    EXPECT_EQ(read_file(file()), row.content);
  }
}

TEST_F(TokenMapFileTest, ADirectoryInPlaceOfTheFileFailsToReadAndIsNamed) {
  std::filesystem::create_directories(file());
  LogCapture capture;
  auto loaded = load_token_map();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_FALSE(is_missing_token_map(loaded.error()));
  // How it fails is the platform's: POSIX opens a directory and refuses it
  // as no regular file (token_map_posix_test.cpp), Windows refuses to open
  // it. Either way the error names the file.
  const std::string display = loaded.error().display();
  EXPECT_TRUE(display.starts_with("Failed to load token map: \"" + file().string() + "\"")) << display;
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(TokenMapFileTest, BasePathErrorsPassThroughUnchanged) {
  // A regular file where the base directory should be: storing cannot create
  // it, loading gets the path and fails to open below it (whether that counts
  // as a missing map is the platform's answer: see token_map_posix_test.cpp).
  write_file(dir_.path() / "occupied", "x");
  ScopedEnv setting("KILN_AUTH_PATH", (dir_.path() / "occupied").string());
  auto stored = store_token_map(TokenMap{});
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().display(),
            "Failed to find base path: \"" + (dir_.path() / "occupied").string() +
                "\": " + kiln_error_set::os_error_message(kiln_testing::os_codes::kAlreadyExists));
  EXPECT_FALSE(load_token_map().has_value());
}

TEST_F(TokenMapFileTest, TextThatCannotBeWrittenFailsBeforeTheFileIsTouched) {
  ASSERT_TRUE(store_token_map(sample_map()).has_value());
  LogCapture capture;
  auto stored = store_token_map(TokenMap{{RemoteIdentity{"R\xc0", {}}}});
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().display(), "Failed to store token map: remotes[0].remote is not valid UTF-8");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, 4u);
  EXPECT_EQ(capture.records()[0].message, "Failed to store token map: remotes[0].remote is not valid UTF-8");
  EXPECT_EQ(read_file(file()), kSample);
}

}  // namespace
}  // namespace kiln_credential
