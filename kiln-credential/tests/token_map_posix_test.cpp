// The token map file on POSIX: the file's mode, the missing base directory,
// and stores that fail part way through — cut short by a file size limit, with no room for the
// temporary file's name, or with a directory in the file's place.

#include "kiln_credential/token_map.hpp"

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kiln_error_set/io_error.hpp"
#include "kiln_testing/fixtures.hpp"
#include "support/posix_process.hpp"
#include "support/token_map_fixture.hpp"

namespace kiln_credential {
namespace {

using testing::directory_of_length;
using testing::run_in_child;
using kiln_testing::LogCapture;
using kiln_testing::read_file;
using kiln_testing::ScopedEnv;
using kiln_testing::write_file;
using testing::kSample;
using testing::sample_map;
using TokenMapFilePosixTest = testing::TokenMapFileTest;

TEST_F(TokenMapFilePosixTest, StoreCreatesAFileOnlyItsOwnerCanReadOrWrite) {
  ASSERT_TRUE(store_token_map(sample_map()).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Exit codes of the store children below: which check failed.
enum ChildResult : int { kPassed = 0, kStoreSucceeded, kWrongDisplay, kWrongRecord };

int store_expecting(const std::string& display, std::uint32_t level, const std::string& record) {
  LogCapture capture;
  auto stored = store_token_map(TokenMap{});
  if (stored.has_value()) return kStoreSucceeded;
  if (stored.error().display() != display) return kWrongDisplay;
  const auto records = capture.records();
  if (records.size() != 1 || records[0].level != level || records[0].message != record) {
    return kWrongRecord;
  }
  return kPassed;
}

TEST_F(TokenMapFilePosixTest, AWriteCutShortLeavesTheOldFileAndNoTemporaryFile) {
  ASSERT_TRUE(store_token_map(sample_map()).has_value());
  const std::string text = kiln_error_set::os_error_message(EFBIG);
  const int result = run_in_child([&] {
    // The new file may not grow past 4 bytes: the first write is cut short
    // and the next one fails, as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
    return store_expecting("Failed to store token map: " + text, 4,
                           "Failed to store token map: " + text);
  });
  EXPECT_EQ(result, kPassed);
  EXPECT_EQ(read_file(file()), kSample);
  EXPECT_EQ(directory_names(), std::vector<std::string>{"tokens.toml"});
}

TEST_F(TokenMapFilePosixTest, NoTemporaryFileFailsWithANoticeAndTouchesNothing) {
  // tokens.toml's path is 4092 characters long, its temporary file's would
  // be longer than the 4095 that Linux allows.
  const auto base = directory_of_length(dir_.path(), 4080);
  ScopedEnv setting("KILN_AUTH_PATH", base.string());
  write_file(base / "tokens.toml", kSample);
  LogCapture capture;
  auto stored = store_token_map(TokenMap{});
  ASSERT_FALSE(stored.has_value());
  const std::string text = kiln_error_set::os_error_message(ENAMETOOLONG);
  EXPECT_EQ(stored.error().display(), "Failed to store token map: " + text);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 2u);
  EXPECT_EQ(records[0].message, "Failed to store token map file: " + text);
  EXPECT_EQ(read_file(base / "tokens.toml"), kSample);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(TokenMapFilePosixTest, ADirectoryInPlaceOfTheFileFailsTheRename) {
  std::filesystem::create_directories(file() / "inside");
  LogCapture capture;
  auto stored = store_token_map(sample_map());
  ASSERT_FALSE(stored.has_value());
  const std::string text = kiln_error_set::os_error_message(EISDIR);
  EXPECT_EQ(stored.error().display(), "Failed to store token map: " + text);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, 4u);
  EXPECT_EQ(capture.records()[0].message, "Failed to store token map: " + text);
  EXPECT_TRUE(std::filesystem::is_directory(file() / "inside"));
  EXPECT_EQ(directory_names(), std::vector<std::string>{"tokens.toml"});
}

TEST_F(TokenMapFilePosixTest, ADirectoryInPlaceOfTheFileOpensButFailsToRead) {
  std::filesystem::create_directories(file());
  LogCapture capture;
  ASSERT_FALSE(load_token_map().has_value());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 4u);
  EXPECT_EQ(records[0].message,
            "Failed to read token map file in " + file().string() + ": " + kiln_error_set::os_error_message(EISDIR));
}

TEST_F(TokenMapFilePosixTest, ABaseDirectoryThatIsAFileIsNotAMissingMap) {
  write_file(dir_.path() / "occupied", "x");
  ScopedEnv setting("KILN_AUTH_PATH", (dir_.path() / "occupied").string());
  auto loaded = load_token_map();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "Failed to load token map: " + kiln_error_set::os_error_message(ENOTDIR));
  EXPECT_FALSE(is_missing_token_map(loaded.error()));
}

TEST_F(TokenMapFilePosixTest, WithoutAnyBaseDirectoryNeitherLoadNorStoreStarts) {
  // No setting and no home: on POSIX there is no base directory at all.
  ScopedEnv unset("KILN_AUTH_PATH", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  auto stored = store_token_map(TokenMap{});
  auto loaded = load_token_map();
  for (const TokenStoreError* error : {stored ? nullptr : &stored.error(), loaded ? nullptr : &loaded.error()}) {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->display(), "Failed to find base path");
    EXPECT_FALSE(is_missing_token_map(*error));
  }
}

}  // namespace
}  // namespace kiln_credential
