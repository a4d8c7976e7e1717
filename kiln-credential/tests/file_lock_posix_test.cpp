// Lock files as Linux sees them: their mode, a spelling through a symbolic
// link, the exact failure text with quotes and backslashes in the path, a
// lock file planted as a symbolic link (found from the map's path or beside
// another held lock), and a lock
// held by another process, which the waiter waits for asleep in the kernel.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_base/runtime.hpp"
#include "kiln_credential/file_lock.hpp"
#include "kiln_error_set/io_error.hpp"
#include "kiln_testing/async.hpp"
#include "kiln_testing/child_process.hpp"
#include "kiln_testing/fixtures.hpp"

namespace kiln_credential {
namespace {

using namespace std::chrono_literals;
using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;

using LockResult = std::expected<FileLock, TokenStoreError>;

asio::awaitable<void> take_store_lock(std::optional<LockResult>& out) { out.emplace(co_await lock_store()); }

class FileLockPosixTest : public ::testing::Test {
 protected:
  TempDir temp_;
  std::filesystem::path base_ = temp_ / "base";
  ScopedEnv auth_path_{"KILN_AUTH_PATH", base_.string()};
};

TEST_F(FileLockPosixTest, LockFilesAreCreatedForTheOwnerOnly) {
  const mode_t previous = ::umask(022);
  auto lock = kiln_testing::run(lock_store());
  ::umask(previous);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  struct stat info {};
  ASSERT_EQ(::stat(lock->lock_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FileLockPosixTest, ASpellingThroughASymbolicLinkSharesTheLock) {
  std::filesystem::create_directories(base_);
  std::filesystem::create_directory_symlink(base_, temp_ / "link");

  auto direct = acquire_file_lock(base_ / "tokens.toml");
  ASSERT_TRUE(direct.has_value()) << direct.error().display();

  std::optional<LockResult> through_link;
  ScopedEnv linked("KILN_AUTH_PATH", (temp_ / "link").string());
  const bool waited = kiln_testing::run([&]() -> asio::awaitable<bool> {
    kiln_base::runtime_handle().spawn(take_store_lock(through_link));
    co_await kiln_testing::sleep_for(100ms);
    const bool was_waiting = !through_link.has_value();
    direct->release();
    co_return was_waiting&& co_await kiln_testing::co_eventually([&] { return through_link.has_value(); });
  }());
  EXPECT_TRUE(waited);
  ASSERT_TRUE(through_link.has_value());
  ASSERT_TRUE(through_link->has_value()) << through_link->error().display();
  EXPECT_EQ((*through_link)->lock_path(), base_ / "tokens.toml.lock");
}

TEST_F(FileLockPosixTest, AnUnopenableLockFileIsNamedWithTheReason) {
  // Quotes and backslashes are ordinary characters in Linux file names, and
  // the path is given as it is.
  const std::filesystem::path odd = temp_ / "say \"hi\"\\there";
  std::filesystem::create_directories(odd / "tokens.toml.lock");

  auto lock = acquire_file_lock(odd / "tokens.toml");

  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().display(),
            "Failed to acquire lock file \"" + temp_.path().string() +
                "/say \"hi\"\\there/tokens.toml.lock\": " + kiln_error_set::os_error_message(EISDIR));
}

TEST_F(FileLockPosixTest, ALockFileThatIsASymbolicLinkIsRefusedAndNeverFollowed) {
  // Whoever may write the store's directory plants the lock file as a link;
  // following it would create or empty a file wherever the seed may write.
  std::filesystem::create_directories(base_);
  const kiln_testing::PlantedLinkTargets outside(temp_ / "outside");
  const std::filesystem::path lock_path = base_ / "tokens.toml.lock";
  // A seed finds tokens.toml.lock beside the key file's lock, which it holds.
  auto key_file = acquire_file_lock(base_ / "sec-kiln_encryption_key");
  ASSERT_TRUE(key_file.has_value()) << key_file.error().display();
  const std::vector<std::pair<std::string, std::function<LockResult()>>> ways = {
      {"from the map's path", [] { return kiln_testing::run(lock_store()); }},
      {"beside the key file's lock",
       [&]() -> LockResult {
         LockLedger ledger;
         auto held =
             kiln_testing::run(lock_file_beside(ledger, LockRank::kTokenMapLock, *key_file, "tokens.toml"));
         if (!held) return std::unexpected(std::move(held.error()));
         return std::move(held->lock);
       }},
  };
  for (const auto& [way, take] : ways) {
    for (const auto& row : outside.targets()) {
      SCOPED_TRACE(way + ", " + std::string(row.name));
      std::filesystem::remove(lock_path);
      std::filesystem::create_symlink(row.path, lock_path);

      kiln_testing::LogCapture capture;
      LockResult lock = take();

      ASSERT_FALSE(lock.has_value());
      const std::string reason = "Failed to acquire lock file \"" + lock_path.string() +
                                 "\": " + kiln_error_set::os_error_message(ELOOP);
      EXPECT_EQ(lock.error().display(), "Failed to lock store file: " + reason);
      ASSERT_EQ(capture.at_level(4).size(), 1u);
      EXPECT_EQ(capture.at_level(4)[0].message, "Failed to lock store file: " + reason);
      EXPECT_TRUE(std::filesystem::is_symlink(lock_path));
      EXPECT_EQ(std::filesystem::read_symlink(lock_path), row.path);
      outside.expect_untouched();
    }
  }
}

// What the kernel reports about one thread of this process.
struct ThreadActivity {
  long syscall = -1;  // the system call it is blocked in, -1 when running
  long voluntary_switches = -1;
  long involuntary_switches = -1;
  long cpu_ticks = -1;

  friend bool operator==(const ThreadActivity&, const ThreadActivity&) = default;
};

std::optional<std::string> find_thread(std::string_view name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string tid = entry->d_name;
    if (kiln_testing::read_file("/proc/self/task/" + tid + "/comm") == std::string(name) + "\n") {
      found = tid;
    }
  }
  ::closedir(tasks);
  return found;
}

ThreadActivity activity_of(const std::string& tid) {
  ThreadActivity activity;
  const std::string directory = "/proc/self/task/" + tid + "/";
  std::istringstream syscall(kiln_testing::read_file(directory + "syscall"));
  syscall >> activity.syscall;

  std::istringstream status(kiln_testing::read_file(directory + "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) {
      activity.voluntary_switches = std::stol(line.substr(line.find(':') + 1));
    } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
      activity.involuntary_switches = std::stol(line.substr(line.find(':') + 1));
    }
  }

  // utime and stime are the 12th and 13th fields after the name's ")".
  const std::string stat = kiln_testing::read_file(directory + "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  long ticks = 0;
  for (int index = 1; index <= 13 && fields >> field; ++index) {
    if (index >= 12) ticks += std::stol(field);
  }
  activity.cpu_ticks = ticks;
  return activity;
}

// A child process that holds the store's lock until told to let go or killed.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& protected_path)
      : pipes_(make_pipes()), child_(kiln_testing::ChildProcess::fork([&] {
          // The parent has no other threads at this point, so the child may
          // allocate and use the library freely.
          auto lock = acquire_file_lock(protected_path);
          const char state = lock ? 'L' : 'E';
          static_cast<void>(::write(pipes_.from_child[1], &state, 1));
          char command = 0;
          static_cast<void>(::read(pipes_.to_child[0], &command, 1));
          if (lock) lock->release();
          return 0;
        })) {
    ::close(pipes_.to_child[0]);
    ::close(pipes_.from_child[1]);
  }
  ~LockHolder() {
    child_.kill();
    ::close(pipes_.to_child[1]);
    ::close(pipes_.from_child[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // True once the child holds the lock.
  bool holds() {
    char state = 0;
    return ::read(pipes_.from_child[0], &state, 1) == 1 && state == 'L';
  }
  void let_go() { static_cast<void>(::write(pipes_.to_child[1], "R", 1)); }
  void kill() { child_.kill(); }

 private:
  struct Pipes {
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};
  };
  static Pipes make_pipes() {
    Pipes pipes;
    if (::pipe2(pipes.to_child, O_CLOEXEC) != 0 || ::pipe2(pipes.from_child, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    return pipes;
  }

  Pipes pipes_;
  kiln_testing::ChildProcess child_;
};

TEST_F(FileLockPosixTest, ALockHeldByAnotherProcessIsWaitedForAsleepUntilItIsGone) {
  std::filesystem::create_directories(base_);
  struct Case {
    std::string_view name;
    std::function<void(LockHolder&)> end_hold;
  };
  const Case cases[] = {
      {"the holder releases it", [](LockHolder& holder) { holder.let_go(); }},
      {"the holder is killed", [](LockHolder& holder) { holder.kill(); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    LockHolder holder(base_ / "tokens.toml");
    ASSERT_TRUE(holder.holds());

    std::optional<LockResult> waiter;
    std::optional<ThreadActivity> before;
    std::optional<ThreadActivity> after;
    bool was_waiting = false;
    const bool acquired = kiln_testing::run(
        [&]() -> asio::awaitable<bool> {
          kiln_base::runtime_handle().spawn(take_store_lock(waiter));
          // Find the blocking thread once it sits in the lock call.
          std::optional<std::string> tid;
          co_await kiln_testing::co_eventually([&] {
            tid = find_thread("lock-waiter");
            return tid && activity_of(*tid).syscall == SYS_fcntl;
          });
          if (!tid) co_return false;
          before = activity_of(*tid);
          co_await kiln_testing::sleep_for(200ms);
          after = activity_of(*tid);
          was_waiting = !waiter.has_value();
          row.end_hold(holder);
          co_return co_await kiln_testing::co_eventually([&] { return waiter.has_value(); });
        }(),
        kiln_base::RuntimeOptions{.thread_name = [] { return std::string("lock-waiter"); }});

    EXPECT_TRUE(was_waiting);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->syscall, SYS_fcntl);
    // Asleep the whole time: not scheduled once, no processor time used.
    EXPECT_EQ(before, after);
    EXPECT_TRUE(acquired);
    ASSERT_TRUE(waiter.has_value());
    EXPECT_TRUE(waiter->has_value()) << waiter->error().display();
  }
}

}  // namespace
}  // namespace kiln_credential
