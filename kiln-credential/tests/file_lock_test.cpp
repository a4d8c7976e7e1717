// Lock files within one process: where they lie, what they hold, how a
// failure reads, and that a second lock waits for the first.

#include "kiln_credential/file_lock.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "kiln_base/runtime.hpp"
#include "kiln_error_set/io_error.hpp"
#include "kiln_testing/async.hpp"
#include "kiln_testing/fixtures.hpp"
#include "kiln_testing/os_codes.hpp"

namespace kiln_credential {
namespace {

using namespace std::chrono_literals;
using kiln_testing::LogCapture;
using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;

using kiln_testing::co_eventually;
using kiln_testing::run;
using kiln_testing::sleep_for;

using LockResult = std::expected<FileLock, TokenStoreError>;

// Takes the lock of `path` as a task of its own and leaves the outcome in `out`.
asio::awaitable<void> take_lock(std::filesystem::path path, std::optional<LockResult>& out) {
  // The optional is filled only once the wait is over, with a lock or with an error, so an empty
  // `out` means "still waiting". The path is taken by value because a spawned task may run after
  // the caller's argument is gone; `out` is a reference and must outlive the task.
  out.emplace(co_await lock_file(std::move(path)));
}

// A lock file's path as acquire_file_lock forms it from `path`: on Windows
// the directory is its final path in the \\?\ form.
std::filesystem::path in_lock_form(const std::filesystem::path& path) {
  // A run-time test instead of an #if keeps both branches compiling on each platform. The prefix
  // is joined as native strings because operator/ would drop it when the right side is an absolute
  // path.
  if (std::filesystem::path::preferred_separator != '\\') return path;
  return std::filesystem::path(std::filesystem::path(R"(\\?\)").native() + path.native());
}

// The base directory is named but not created here. lock_store() makes it by itself, while tests
// that start with acquire_file_lock() create it first, since that call needs an existing parent.
class FileLockTest : public ::testing::Test {
 protected:
  TempDir temp_;
  std::filesystem::path base_ = temp_ / "base";
  // Must stay last: its initializer reads base_, which in turn reads temp_, and members are
  // initialized in declaration order.
  ScopedEnv auth_path_{"KILN_AUTH_PATH", base_.string()};
};

TEST_F(FileLockTest, LockingTheStoreLeavesAnEmptyLockFileBehind) {
  const std::filesystem::path lock_path = base_ / "tokens.toml.lock";
  {
    LockResult lock = run(lock_store());
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(lock->lock_path(), in_lock_form(lock_path));
    EXPECT_TRUE(std::filesystem::is_regular_file(lock_path));
    EXPECT_EQ(std::filesystem::file_size(lock_path), 0u);
    // The protected file itself is not made.
    EXPECT_FALSE(std::filesystem::exists(base_ / "tokens.toml"));
  }
  // The file outlives the lock, so its existence says nothing about whether the lock is held.
  ASSERT_TRUE(std::filesystem::exists(lock_path));
  EXPECT_EQ(std::filesystem::file_size(lock_path), 0u);

  // Released on destruction: the next acquisition goes straight through.
  auto again = acquire_file_lock(base_ / "tokens.toml");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->lock_path(), in_lock_form(lock_path));
}

// Guards against opening the lock file in a truncating mode, and shows that leftover text in it
// does not make the lock count as taken.
TEST_F(FileLockTest, AnExistingLockFileKeepsWhatSomeoneElseWroteInIt) {
  std::filesystem::create_directories(base_);
  kiln_testing::write_file(base_ / "tokens.toml.lock", "pid 4242\n");
  {
    auto lock = acquire_file_lock(base_ / "tokens.toml");
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
  }
  EXPECT_EQ(kiln_testing::read_file(base_ / "tokens.toml.lock"), "pid 4242\n");
}

TEST_F(FileLockTest, TheLockFileLiesBesideTheProtectedFileHoweverItIsSpelled) {
  // The row that goes through "sub/.." needs a real directory to step back from on POSIX systems,
  // and the last row uses the same directory as the protected path itself.
  std::filesystem::create_directories(base_ / "sub");
  struct Case {
    std::string_view name;
    std::filesystem::path protected_path;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"plain", base_ / "tokens.toml", base_ / "tokens.toml.lock"},
      {"key file", base_ / "sec-kiln_encryption_key", base_ / "sec-kiln_encryption_key.lock"},
      {"trailing separator", base_ / "tokens.toml/", base_ / "tokens.toml.lock"},
      {"dot component", base_ / "." / "tokens.toml", base_ / "tokens.toml.lock"},
      {"doubled separator", std::filesystem::path(base_.string() + "//tokens.toml"),
       base_ / "tokens.toml.lock"},
      {"through a parent reference", base_ / "sub" / ".." / "tokens.toml", base_ / "tokens.toml.lock"},
      {"a file name that is a directory", base_ / "sub", base_ / "sub.lock"},
  };
  // Each lock is dropped at the end of its iteration. That matters because five of the rows lead
  // to the same tokens.toml.lock, and a lock still held would block the next row.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto lock = acquire_file_lock(row.protected_path);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_EQ(lock->lock_path(), in_lock_form(row.expected));
    EXPECT_TRUE(std::filesystem::exists(row.expected));
  }
}

TEST_F(FileLockTest, RelativeAndAbsoluteSpellingsShareOneLock) {
  std::filesystem::create_directories(base_);
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(temp_.path());
  // The working directory belongs to the whole process, so it is put back even when an ASSERT
  // returns early, and before the fixture removes the temporary directory. The error_code overload
  // keeps the destructor from throwing.
  struct RestoreDirectory {
    std::filesystem::path path;
    ~RestoreDirectory() {
      std::error_code ignored;
      std::filesystem::current_path(path, ignored);
    }
  } restore{previous};

  auto absolute = acquire_file_lock(base_ / "tokens.toml");
  ASSERT_TRUE(absolute.has_value()) << absolute.error().display();

  std::optional<LockResult> relative;
  const bool waited = run([&]() -> asio::awaitable<bool> {
    kiln_base::runtime_handle().spawn(take_lock("base/tokens.toml", relative));
    // Time for the second task to finish if it were wrongly given a lock of its own. The state is
    // sampled before the release, and a false sample makes the whole result false without waiting
    // further.
    co_await sleep_for(100ms);
    const bool was_waiting = !relative.has_value();
    absolute->release();
    co_return was_waiting&& co_await co_eventually([&] { return relative.has_value(); });
  }());

  EXPECT_TRUE(waited);
  ASSERT_TRUE(relative.has_value());
  ASSERT_TRUE(relative->has_value()) << relative->error().display();
  // The lock was asked for as "base/tokens.toml", yet it reports the absolute path.
  EXPECT_EQ((*relative)->lock_path(), in_lock_form(base_ / "tokens.toml.lock"));
}

TEST_F(FileLockTest, ASecondLockInTheProcessWaitsUntilTheFirstIsLetGo) {
  std::filesystem::create_directories(base_);
  const std::filesystem::path protected_path = base_ / "tokens.toml";
  struct Case {
    std::string_view name;
    // Takes the optional rather than the lock, so that a row can also destroy the lock with
    // reset().
    std::function<void(std::optional<FileLock>&)> let_go;
  };
  const Case cases[] = {
      {"released", [](std::optional<FileLock>& lock) { lock->release(); }},
      {"destroyed", [](std::optional<FileLock>& lock) { lock.reset(); }},
      {"moved from, then the new owner destroyed",
       [](std::optional<FileLock>& lock) { FileLock taken = std::move(*lock); }},
      {"another lock moved over it",
       [this](std::optional<FileLock>& lock) {
         // A different lock file, so taking it does not contend with the waiter. The move
         // assignment has to let go of the lock that `*lock` held before; otherwise the waiter
         // would never get in.
         auto other = acquire_file_lock(base_ / "other");
         ASSERT_TRUE(other.has_value());
         *lock = std::move(*other);
       }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Both live outside the coroutine, so the spawned task can still write to `second`, and inside
    // the loop body, so each row starts with the path unlocked.
    std::optional<FileLock> first;
    std::optional<LockResult> second;
    const bool waited = run([&]() -> asio::awaitable<bool> {
      auto taken = co_await lock_file(protected_path);
      if (!taken) co_return false;
      first.emplace(std::move(*taken));
      kiln_base::runtime_handle().spawn(take_lock(protected_path, second));
      co_await sleep_for(100ms);
      const bool was_waiting = !second.has_value();
      row.let_go(first);
      co_return was_waiting&& co_await co_eventually([&] { return second.has_value(); });
    }());
    EXPECT_TRUE(waited);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->has_value()) << second->error().display();
  }
}

TEST_F(FileLockTest, AMissingParentDirectoryFailsWithTheSystemsErrorAndOneRecord) {
  LogCapture capture;
  // Unlike lock_store(), lock_file() does not create the parent directory; the last check of this
  // test holds it to that.
  LockResult lock = run(lock_file(temp_ / "missing" / "tokens.toml"));

  ASSERT_FALSE(lock.has_value());
  ASSERT_TRUE(lock.error().is_internal());
  // The system error stays reachable as a typed source, so a caller can ask is_not_found() instead
  // of matching text that differs between platforms.
  const auto* source = dynamic_cast<const kiln_error_set::IoError*>(lock.error().source());
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->is_not_found());
  const std::string expected = "Failed to lock store file: " + source->display();
  EXPECT_EQ(lock.error().display(), expected);

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 4u);
  EXPECT_EQ(records[0].target, "kiln_credential::token_store");
  EXPECT_EQ(records[0].message, expected);
  EXPECT_FALSE(std::filesystem::exists(temp_ / "missing"));
}

// What counts is the last component as written: "base/.." is refused although it resolves to a
// directory that has a name. A check for an empty filename() would not do, because filename() of
// "." is "." and of "base/.." is "..".
TEST_F(FileLockTest, APathWithoutAFileNameHasNoLockFile) {
  const std::filesystem::path cases[] = {
      "", "/", temp_.path() / "..", temp_ / "base" / "..", ".",
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path.string());
    auto lock = acquire_file_lock(path);
    ASSERT_FALSE(lock.has_value());
    // The refusal comes from the path alone, so there is no system error code to carry.
    EXPECT_FALSE(lock.error().os_code().has_value());
    EXPECT_EQ(lock.error().display(), "Acquiring file lock on path with no file");
  }

  LogCapture capture;
  LockResult lock = run(lock_file("/"));
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().display(), "Failed to lock store file: Acquiring file lock on path with no file");
  EXPECT_EQ(capture.at_level(4).size(), 1u);
}

TEST_F(FileLockTest, ALockFileThatCannotBeOpenedFailsAfterOneShortPause) {
  const std::filesystem::path lock_path = base_ / "tokens.toml.lock";
  // A directory in the lock file's place makes opening fail even for root, whom permission bits
  // would not stop.
  std::filesystem::create_directories(lock_path);
  // The path once, as it is, and the system's reason.
  const std::string expected = "Failed to acquire lock file \"" + in_lock_form(lock_path).string() + "\": " +
                               kiln_error_set::os_error_message(kiln_testing::os_codes::kIsADirectory);

  const auto started = std::chrono::steady_clock::now();
  auto lock = acquire_file_lock(base_ / "tokens.toml");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(lock.has_value());
  // The system's reason survives only as text here; once the path has been put into the message,
  // the numeric code is no longer available.
  EXPECT_FALSE(lock.error().os_code().has_value());
  EXPECT_EQ(lock.error().display(), expected);
  // Only the lower bound is checked, which proves the pause without failing on a slow machine.
  EXPECT_GE(elapsed, 10ms);

  // Starts after the direct call above, so the single record counted below belongs to
  // lock_store().
  LogCapture capture;
  LockResult through_store = run(lock_store());
  ASSERT_FALSE(through_store.has_value());
  EXPECT_EQ(through_store.error().display(), "Failed to lock store file: " + expected);
  const auto records = capture.at_level(4);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Failed to lock store file: " + expected);
}

TEST_F(FileLockTest, LockStorePassesAPathFailureOnUnchanged) {
  // A regular file in the middle of the path makes the base directory impossible to create, so the
  // failure comes before any lock file is tried.
  kiln_testing::write_file(temp_ / "not-a-directory", "");
  ScopedEnv unusable("KILN_AUTH_PATH", (temp_ / "not-a-directory" / "base").string());
  LogCapture capture;

  LockResult lock = run(lock_store());
  ASSERT_FALSE(lock.has_value());
  const std::string display = lock.error().display();
  // Only the beginning is compared. A "Failed to lock store file: " prefix, which lock failures
  // get, would break the match.
  EXPECT_TRUE(display.starts_with("Failed to find base path: ")) << display;
  // Only the path lookup's own record: this failure is not a lock failure.
  const auto records = capture.at_level(4);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].message.starts_with("Failed to find base path")) << records[0].message;
}

}  // namespace
}  // namespace kiln_credential
