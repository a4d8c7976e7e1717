// Where the store's files live on Windows: the local application data
// folder by default, names joined with a backslash, CreateDirectoryW level by
// level, and the Win32 error when a file is in the way. Skipped on other
// platforms, whose rules store_paths_test.cpp covers.

#include "kiln_credential/store_paths.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kiln_base/environment.hpp"
#include "kiln_error_set/io_error.hpp"
#include "kiln_testing/fixtures.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::LogCapture;
using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;

// Checks the Windows location rules by setting KILN_AUTH_PATH to UTF-8 text and comparing the
// resulting paths as UTF-8 text again. The file builds on every platform; this constant is tested
// at run time, and the fixture's SetUp skips each test elsewhere. Look-ups are compared as pure
// text, while the tests that create directories work inside a TempDir and then inspect the disk
// and the log.
constexpr bool kOnWindows = std::filesystem::path::preferred_separator == '\\';
constexpr std::int32_t kAlreadyExists = 183;  // ERROR_ALREADY_EXISTS

// A path as UTF-8 text, whatever its native form: what KILN_AUTH_PATH
// holds, and what the expectations below are written in.
std::string utf8(const std::filesystem::path& path) {
  // path::string() would convert to the active code page on Windows and could lose characters;
  // u8string() does not. Its char8_t units are copied one by one into a plain string.
  const auto bytes = path.u8string();
  return std::string(bytes.begin(), bytes.end());
}

// The reverse of utf8(): a char8_t string tells the path constructor that the bytes are UTF-8,
// where plain char would be read in the active code page.
std::filesystem::path from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

class StorePathsWindowsOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest does not run a test's body once SetUp has skipped it, so the tests themselves
    // need no platform check.
    if (!kOnWindows) GTEST_SKIP() << "the Windows location rules apply on Windows only";
  }
  ScopedEnv setting_{"KILN_AUTH_PATH", std::nullopt};
};

TEST_F(StorePathsWindowsOnlyTest, UnsetEmptyOrNonUnicodeSettingSelectsLocalAppData) {
  // This is the user's real folder, which no fixture redirects. The test must therefore stay with
  // kLookUp, or it would create directories in that profile.
  const auto local = kiln_base::read_env("LOCALAPPDATA");
  ASSERT_TRUE(local.has_value());
  const std::string expected = *local + "\\Brightmoor\\kiln\\config\\tokens.toml";
  for (const std::optional<std::string_view> value :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("C:\\store\xff")}) {
    SCOPED_TRACE(value ? "set" : "unset");
    ScopedEnv setting("KILN_AUTH_PATH", value);
    auto path = token_map_path(PathCreation::kLookUp);
    ASSERT_TRUE(path.has_value()) << path.error().display();
    EXPECT_EQ(utf8(*path), expected);
  }
}

TEST_F(StorePathsWindowsOnlyTest, JoinsWithABackslashUnlessTheSettingEndsInASeparator) {
  struct Case {
    std::string_view setting;
    std::string_view token_map;
    std::string_view fallback_key;
  };
  // Either slash counts as a separator at the end, so "D:\store/" gains nothing. "D:/store" ends
  // in none and gains a backslash, while the slash inside it is kept as written.
  const Case cases[] = {
      {"D:\\store", "D:\\store\\tokens.toml", "D:\\store\\sec-kiln_encryption_key"},
      {"D:\\store\\", "D:\\store\\tokens.toml", "D:\\store\\sec-kiln_encryption_key"},
      {"D:\\store/", "D:\\store/tokens.toml", "D:\\store/sec-kiln_encryption_key"},
      {"D:/store", "D:/store\\tokens.toml", "D:/store\\sec-kiln_encryption_key"},
      {"rel\\.\\x", "rel\\.\\x\\tokens.toml", "rel\\.\\x\\sec-kiln_encryption_key"},
      {"\\\\server\\share\\kiln", "\\\\server\\share\\kiln\\tokens.toml",
       "\\\\server\\share\\kiln\\sec-kiln_encryption_key"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.setting);
    ScopedEnv setting("KILN_AUTH_PATH", row.setting);
    EXPECT_EQ(utf8(token_map_path(PathCreation::kLookUp).value()), row.token_map);
    EXPECT_EQ(utf8(fallback_key_path("kiln_encryption_key", PathCreation::kLookUp).value()),
              row.fallback_key);
  }
  EXPECT_EQ(utf8(join_file_name("C:\\", "f")), "C:\\f");
}

TEST_F(StorePathsWindowsOnlyTest, WritersCreateEveryMissingLevelAndReadersNothing) {
  TempDir store;
  // A trailing backslash and a name outside ASCII both reach CreateDirectoryW intact.
  const std::string unicode_level =
      "gr\xc3\xbc\xc3\x9f"
      "e";
  // The literal above is split before its last letter because a hex escape takes every hex digit
  // that follows, and "e" would be read as part of \x9f. The base ends in a backslash, so the
  // expected map path below adds only the file name.
  const std::string base = utf8(store.path()) + "\\a\\" + unicode_level + "\\c\\";
  ScopedEnv env("KILN_AUTH_PATH", base);
  // Without from_utf8 the name could be decoded in another code page, and the check below would
  // look for a different folder.
  const auto leaf = store.path() / "a" / from_utf8(unicode_level) / "c";

  ASSERT_TRUE(base_path(PathCreation::kLookUp).has_value());
  EXPECT_FALSE(std::filesystem::exists(store.path() / "a"));

  auto made = token_map_path(PathCreation::kCreate);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_TRUE(std::filesystem::is_directory(leaf));
  EXPECT_EQ(utf8(*made), base + "tokens.toml");
  // An existing directory is success, however it is spelled.
  ASSERT_TRUE(base_path(PathCreation::kCreate).has_value());
  // The generic form uses forward slashes, so this spells the existing "a" directory in a second
  // way.
  const auto generic = store.path().generic_u8string();
  ScopedEnv forward("KILN_AUTH_PATH", std::string(generic.begin(), generic.end()) + "/a");
  EXPECT_TRUE(base_path(PathCreation::kCreate).has_value());
}

TEST_F(StorePathsWindowsOnlyTest, RegularFileInTheWayFailsWithTheWin32Error) {
  TempDir store;
  const auto file = store.path() / "occupied";
  kiln_testing::write_file(file, "x");
  const std::string system_text = kiln_error_set::os_error_message(kAlreadyExists);
  LogCapture capture;

  // The second setting lies two levels below the file, yet still reports 183, where POSIX gives
  // ENOTDIR. The message names the whole requested folder in both cases, not the level that was
  // blocked.
  for (const auto& setting : {file, file / "sub" / "deeper"}) {
    SCOPED_TRACE(utf8(setting));
    ScopedEnv env("KILN_AUTH_PATH", utf8(setting));
    ASSERT_TRUE(base_path(PathCreation::kLookUp).has_value());
    auto write = token_map_path(PathCreation::kCreate);
    ASSERT_FALSE(write.has_value());
    // The error names the folder it could not make.
    EXPECT_EQ(write.error().display(), "Failed to find base path: \"" + utf8(setting) + "\": " + system_text);
    EXPECT_NE(write.error().debug().find("Os { code: 183, "), std::string::npos) << write.error().debug();
  }
  const auto records = capture.records();
  // One record for each failed kCreate call; the look-ups before them log nothing.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, 4u);
    EXPECT_EQ(record.target, "kiln_credential::token_store");
    // The prefix leaves out the closing quote, so it fits both the file itself and the longer path
    // below it.
    EXPECT_TRUE(record.message.starts_with("Failed to find base path: \"" + utf8(file)));
    EXPECT_TRUE(record.message.ends_with("\": " + system_text));
  }
  EXPECT_FALSE(std::filesystem::exists(file / "sub"));
}

}  // namespace
}  // namespace kiln_credential
