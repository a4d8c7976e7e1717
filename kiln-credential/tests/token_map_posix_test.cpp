// The token map file on POSIX: the file's mode, the missing base directory,
// stores that fail part way through — cut short by a file size limit, with
// no room for the temporary file's name — and a directory or a FIFO in the
// file's place, which loads and stores refuse at once.

#include "kiln_credential/token_map.hpp"

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kiln_error_set/io_error.hpp"
#include "kiln_testing/child_process.hpp"
#include "kiln_testing/fixtures.hpp"
#include "support/long_path.hpp"
#include "support/token_map_fixture.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::LogCapture;
using kiln_testing::read_file;
using kiln_testing::run_in_child;
using kiln_testing::ScopedEnv;
using kiln_testing::write_file;
using testing::directory_of_length;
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
    const std::string named = "\"" + file().string() + "\": " + text;
    return store_expecting("Failed to store token map: " + named, 4, "Failed to store token map: " + named);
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
  const std::string text =
      "\"" + (base / "tokens.toml").string() + "\": " + kiln_error_set::os_error_message(ENAMETOOLONG);
  EXPECT_EQ(stored.error().display(), "Failed to store token map: " + text);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 2u);
  EXPECT_EQ(records[0].message, "Failed to store token map file: " + text);
  EXPECT_EQ(read_file(base / "tokens.toml"), kSample);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base), std::filesystem::directory_iterator()),
            1);
}

TEST_F(TokenMapFilePosixTest, WhatIsNoRegularFileInTheFilesPlaceFailsAtOnceAndStays) {
  struct Case {
    std::string_view what;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a directory", [](const auto& path) { std::filesystem::create_directories(path / "inside"); }},
      // Opening a FIFO for reading waits for a writer unless told not to.
      {"a FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  std::filesystem::create_directories(base_);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(file());
    row.make(file());
    const std::string refused =
        "\"" + file().string() + "\" is " + std::string(row.what) + ", not a regular file";
    // A load or store that waited would end this test binary here rather
    // than hang it.
    ::alarm(5);

    LogCapture load_capture;
    auto loaded = load_token_map();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_FALSE(is_missing_token_map(loaded.error()));
    EXPECT_EQ(loaded.error().display(), "Failed to load token map: " + refused);
    ASSERT_EQ(load_capture.records().size(), 1u);
    EXPECT_EQ(load_capture.records()[0].level, 4u);
    EXPECT_EQ(load_capture.records()[0].message, "Failed to load token map file: " + refused);

    LogCapture store_capture;
    auto stored = store_token_map(sample_map());
    ::alarm(0);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().display(), "Failed to store token map: " + refused);
    ASSERT_EQ(store_capture.records().size(), 1u);
    EXPECT_EQ(store_capture.records()[0].level, 4u);
    EXPECT_EQ(store_capture.records()[0].message, "Failed to store token map: " + refused);

    EXPECT_EQ(std::filesystem::symlink_status(file()).type(), row.what == "a FIFO"
                                                                  ? std::filesystem::file_type::fifo
                                                                  : std::filesystem::file_type::directory);
    EXPECT_EQ(directory_names(), std::vector<std::string>{"tokens.toml"});
  }
}

TEST_F(TokenMapFilePosixTest, ABaseDirectoryThatIsAFileIsNotAMissingMap) {
  write_file(dir_.path() / "occupied", "x");
  ScopedEnv setting("KILN_AUTH_PATH", (dir_.path() / "occupied").string());
  auto loaded = load_token_map();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "Failed to load token map: \"" +
                                          (dir_.path() / "occupied" / "tokens.toml").string() +
                                          "\": " + kiln_error_set::os_error_message(ENOTDIR));
  EXPECT_FALSE(is_missing_token_map(loaded.error()));
}

TEST_F(TokenMapFilePosixTest, WithoutAnyBaseDirectoryNeitherLoadNorStoreStarts) {
  // No setting and no home: on POSIX there is no base directory at all.
  ScopedEnv unset("KILN_AUTH_PATH", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  auto stored = store_token_map(TokenMap{});
  auto loaded = load_token_map();
  for (const TokenStoreError* error :
       {stored ? nullptr : &stored.error(), loaded ? nullptr : &loaded.error()}) {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->display(), "Failed to find base path");
    EXPECT_FALSE(is_missing_token_map(*error));
  }
}

}  // namespace
}  // namespace kiln_credential
