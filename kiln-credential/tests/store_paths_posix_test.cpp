// Where the store's files live: KILN_AUTH_PATH, the per-user default, the
// joining rule and directory creation.

#include "kiln_credential/store_paths.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kiln_error_set/io_error.hpp"
#include "kiln_testing/fixtures.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::LogCapture;
using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;

// Points HOME at a temporary folder and unsets XDG_DATA_HOME, so that the default location is
// predictable and the real home stays untouched. Each test then sets KILN_AUTH_PATH for its own
// scope and asks base_path, token_map_path or fallback_key_path for a location. The mode decides
// what may happen on disk: kLookUp only composes a path, while kCreate also makes the missing
// directories and can therefore fail. The last test needs no environment and checks join_file_name
// alone.
class StorePathsPosixTest : public ::testing::Test {
 protected:
  // Must stay declared before home_env_, whose initializer reads this path; members are built in
  // declaration order.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv xdg_env_{"XDG_DATA_HOME", std::nullopt};
};

TEST_F(StorePathsPosixTest, UnsetOrEmptyOrNonUnicodeSettingSelectsTheDefault) {
  const auto expected = home_.path() / ".local/share/Brightmoor/kiln/config/tokens.toml";
  // The last value holds the bytes 0xff 0xfe, which are not UTF-8. It counts as no setting at all,
  // not as an error.
  for (const std::optional<std::string_view> value :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("/tmp/\xff\xfe")}) {
    SCOPED_TRACE(value ? "set" : "unset");
    ScopedEnv setting("KILN_AUTH_PATH", value);
    auto path = token_map_path(PathCreation::kLookUp);
    ASSERT_TRUE(path.has_value()) << path.error().display();
    EXPECT_EQ(*path, expected);
  }
}

TEST_F(StorePathsPosixTest, DefaultFollowsAnAbsoluteXdgDataHomeOnly) {
  ScopedEnv setting("KILN_AUTH_PATH", std::nullopt);
  {
    ScopedEnv xdg("XDG_DATA_HOME", (home_.path() / "data").string());
    EXPECT_EQ(base_path(PathCreation::kLookUp).value(), home_.path() / "data/Brightmoor/kiln/config");
  }
  {
    // A relative value is passed over, not resolved against the working directory, so the result
    // is the same as with the variable unset.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(base_path(PathCreation::kLookUp).value(), home_.path() / ".local/share/Brightmoor/kiln/config");
  }
}

TEST_F(StorePathsPosixTest, WithoutAnyDefaultTheBasePathIsNotFound) {
  ScopedEnv setting("KILN_AUTH_PATH", std::nullopt);
  // The fixture has already unset XDG_DATA_HOME, so without HOME there is nothing left to build a
  // default from.
  ScopedEnv home("HOME", std::nullopt);
  LogCapture capture;
  // Both modes must fail alike, since there is no directory to create until a base path is known.
  for (const PathCreation creation : {PathCreation::kLookUp, PathCreation::kCreate}) {
    auto path = base_path(creation);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().display(), "Failed to find base path");
    EXPECT_TRUE(path.error().debug().starts_with(
        "Internal(Traced { inner: Internal { source: StringError(\"Failed to find base path\") }"));
    // The message is itself the source here and no context was wrapped around it, unlike a failed
    // directory creation, which carries the same words as its context.
    EXPECT_NE(path.error().debug().find("context: None"), std::string::npos);
  }
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(StorePathsPosixTest, JoinsWithOneSeparatorWhateverTheSettingEndsWith) {
  TempDir store;
  const std::string base = (store.path() / "store").string();
  for (const std::string& setting : {base, base + "/"}) {
    SCOPED_TRACE(setting);
    ScopedEnv env("KILN_AUTH_PATH", setting);
    // The text is compared, not the path: path equality goes element by element and would accept a
    // doubled separator such as "store//tokens.toml".
    EXPECT_EQ(token_map_path(PathCreation::kLookUp).value().string(), base + "/tokens.toml");
    EXPECT_EQ(fallback_key_path("k", PathCreation::kLookUp).value().string(), base + "/sec-k");
    EXPECT_EQ(fallback_key_path("kiln_encryption_key", PathCreation::kLookUp).value().string(),
              base + "/sec-kiln_encryption_key");
  }
}

TEST_F(StorePathsPosixTest, SettingIsTakenLiterallyAndRelativeStaysRelative) {
  ScopedEnv env("KILN_AUTH_PATH", "rel/./x");
  // The "./" survives, so the setting is neither normalized nor made absolute.
  EXPECT_EQ(token_map_path(PathCreation::kLookUp).value().string(), "rel/./x/tokens.toml");
}

TEST_F(StorePathsPosixTest, WritersCreateMissingLevelsPrivatelyAndReadersNothing) {
  TempDir store;
  const auto base = store.path() / "a" / "b" / "c";
  ScopedEnv env("KILN_AUTH_PATH", base.string());

  ASSERT_TRUE(base_path(PathCreation::kLookUp).has_value());
  EXPECT_FALSE(std::filesystem::exists(store.path() / "a"));

  ASSERT_TRUE(token_map_path(PathCreation::kCreate).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(base));
  // All three levels were missing, so each must be 0700; checking only the last would overlook
  // parents left open to other users.
  for (const auto& level : {store.path() / "a", store.path() / "a/b", base}) {
    struct stat info {};
    ASSERT_EQ(::stat(level.c_str(), &info), 0);
    // st_mode also holds the file type, so the mask keeps the permission bits alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << level;
  }
  // An existing directory is left as it is.
  ASSERT_EQ(::chmod(base.c_str(), 0750), 0);
  // 0750 differs from the 0700 given to new directories, so a call that reset the mode would show
  // up below.
  ASSERT_TRUE(base_path(PathCreation::kCreate).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(base.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
}

TEST_F(StorePathsPosixTest, RegularFileInTheWayFailsWritersOnly) {
  TempDir store;
  const auto file = store.path() / "occupied";
  kiln_testing::write_file(file, "x");
  ScopedEnv env("KILN_AUTH_PATH", file.string());
  LogCapture capture;

  // A look-up does not care what is at the path, so the file's own path comes back as the base.
  auto read = base_path(PathCreation::kLookUp);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, file);
  EXPECT_TRUE(capture.records().empty());

  auto write = token_map_path(PathCreation::kCreate);
  ASSERT_FALSE(write.has_value());
  const std::string system_text = kiln_error_set::os_error_message(EEXIST);
  // The error names the folder it could not make.
  const std::string named = "\"" + file.string() + "\": " + system_text;
  EXPECT_EQ(write.error().display(), "Failed to find base path: " + named);
  EXPECT_NE(write.error().debug().find("context: Some(\"Failed to find base path\")"), std::string::npos);
  // The failure is logged once, with the same text that the caller gets from display().
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 4u);
  EXPECT_EQ(records[0].target, "kiln_credential::token_store");
  EXPECT_EQ(records[0].message, "Failed to find base path: " + named);

  // A path below the file fails as well, with the system's own reason.
  ScopedEnv below("KILN_AUTH_PATH", (file / "sub").string());
  // The parent of "sub" is a regular file, so the reason is ENOTDIR instead of EEXIST, and the
  // path named is "sub", not the file. The records were copied earlier, so this second failure
  // does not disturb their count.
  auto nested = base_path(PathCreation::kCreate);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().display(), "Failed to find base path: \"" + (file / "sub").string() +
                                          "\": " + kiln_error_set::os_error_message(ENOTDIR));
}

// The root is the edge case: "/" already ends in a separator, so the result is "/f" and not "//f",
// which POSIX allows a system to treat specially.
TEST(StorePathsJoinPosixTest, AddsASeparatorOnlyWhenMissing) {
  EXPECT_EQ(join_file_name("/s", "f").string(), "/s/f");
  EXPECT_EQ(join_file_name("/s/", "f").string(), "/s/f");
  EXPECT_EQ(join_file_name("/", "f").string(), "/f");
}

}  // namespace
}  // namespace kiln_credential
