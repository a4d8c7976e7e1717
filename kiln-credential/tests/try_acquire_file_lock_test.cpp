// try_acquire_file_lock: the non-waiting first try that lock_file makes on
// the task's own thread before it hands the acquisition to a blocking thread.

#include "kiln_credential/file_lock.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "kiln_testing/fixtures.hpp"

namespace kiln_credential {
namespace {

using namespace std::chrono_literals;
using kiln_testing::TempDir;

// These tests check the two layers of a try's result: the outer one holds an error only for a bad
// path, the inner one is empty whenever the lock was not obtained. The full acquisition serves as
// the other holder and as the measure for path errors. Each test works in a fresh folder, so no
// lock file is left from another.
class TryAcquireFileLockTest : public ::testing::Test {
 protected:
  TryAcquireFileLockTest() { std::filesystem::create_directories(base_); }

  TempDir temp_;
  // Built from temp_, so it must be declared after it.
  std::filesystem::path base_ = temp_ / "base";
};

TEST_F(TryAcquireFileLockTest, AFreeLockIsTakenAndHeldLikeAWaitedOne) {
  auto tried = try_acquire_file_lock(base_ / "tokens.toml");
  ASSERT_TRUE(tried.has_value());
  ASSERT_TRUE(tried->has_value());
  EXPECT_TRUE((*tried)->held());
  // The lock is an empty file beside the target; tokens.toml itself need not exist.
  EXPECT_TRUE(std::filesystem::is_regular_file(base_ / "tokens.toml.lock"));
  EXPECT_EQ(std::filesystem::file_size(base_ / "tokens.toml.lock"), 0u);

  // While it is held, another try gets nothing and does not wait.
  const auto started = std::chrono::steady_clock::now();
  auto second = try_acquire_file_lock(base_ / "tokens.toml");
  // The bound is wide so that a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());

  (*tried)->release();
  // The failed second try must not have left anything that blocks this one.
  auto third = try_acquire_file_lock(base_ / "tokens.toml");
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
}

TEST_F(TryAcquireFileLockTest, AHeldLockIsNotTakenByATry) {
  auto held = acquire_file_lock(base_ / "tokens.toml");
  ASSERT_TRUE(held.has_value());
  auto tried = try_acquire_file_lock(base_ / "tokens.toml");
  ASSERT_TRUE(tried.has_value());
  EXPECT_FALSE(tried->has_value());
}

TEST_F(TryAcquireFileLockTest, ALockFileThatCannotBeOpenedIsNoErrorOfTheTry) {
  // The full acquisition reports it, after its pause (file_lock_test.cpp).
  std::filesystem::create_directories(base_ / "tokens.toml.lock");
  // A directory stands where the lock file belongs, so the open fails, and the try answers as if
  // the lock were held.
  auto tried = try_acquire_file_lock(base_ / "tokens.toml");
  ASSERT_TRUE(tried.has_value());
  EXPECT_FALSE(tried->has_value());
}

TEST_F(TryAcquireFileLockTest, PathErrorsAreTheSameAsTheFullAcquisitions) {
  // Four paths that name no file, then one whose parent folder does not exist.
  const std::filesystem::path cases[] = {"", "/", ".", base_ / "..", temp_ / "missing" / "tokens.toml"};
  for (const auto& path : cases) {
    SCOPED_TRACE(path.string());
    auto tried = try_acquire_file_lock(path);
    auto full = acquire_file_lock(path);
    ASSERT_FALSE(tried.has_value());
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(tried.error().display(), full.error().display());
    EXPECT_EQ(tried.error().os_code(), full.error().os_code());
  }
}

}  // namespace
}  // namespace kiln_credential
