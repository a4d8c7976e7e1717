// What the command refuses, end to end: a store folder that someone else
// can write (lock files planted as links, FIFOs and folders where store
// files belong, leftover temporary files), control characters on its way
// to the terminal, and root seeding into another user's store.

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/credprime_fixture.hpp"

namespace {

using namespace kiln_credprime_testing;  // the fixture and its helpers

TEST_F(CredprimePosixTest, LockFilesPlantedAsLinksAreRefusedAndNeverFollowed) {
  // Whoever may write the store's directory plants a lock file as a link to
  // a place of their choosing; following it would make the seed create or
  // empty a file there (as root: anywhere).
  TempDir scratch;
  const kiln_testing::PlantedLinkTargets outside(scratch / "outside");
  for (const std::string lock_name : {"tokens.toml.lock", "sec-kiln_encryption_key.lock"}) {
    for (const auto& target : outside.targets()) {
      SCOPED_TRACE(lock_name + ", " + std::string(target.name));
      std::filesystem::remove_all(base_.path());
      std::filesystem::create_directory(base_.path());
      const auto lock_path = base_.path() / lock_name;
      std::filesystem::create_symlink(target.path, lock_path);

      const Outcome outcome = seed({"svc://h", "r", "u", "t"});
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_NE(outcome.err.find("Failed to acquire lock file \\\"" + lock_path.string() +
                                 "\\\": " + std::strerror(ELOOP)),
                std::string::npos)
          << outcome.err;
      EXPECT_TRUE(std::filesystem::is_symlink(lock_path));
      outside.expect_untouched();
      EXPECT_EQ(names_in(scratch / "outside"), (std::vector<std::string>{"directory", "file"}));
    }
  }
}

TEST_F(CredprimePosixTest, AFifoOrADirectoryWhereAStoreFileBelongsFailsAtOnce) {
  // A FIFO opened for reading waits for a writer; a seed that waited would
  // hold the lock file and stop every other seed behind it.
  struct Kind {
    std::string_view name;
    std::function<void(const std::filesystem::path&)> make;
    std::filesystem::file_type type;
  };
  const Kind kinds[] = {
      {"FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       std::filesystem::file_type::fifo},
      {"directory", [](const auto& path) { std::filesystem::create_directories(path / "inside"); },
       std::filesystem::file_type::directory},
  };
  for (const std::string file_name : {"tokens.toml", "sec-kiln_encryption_key"}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(file_name + " as a " + std::string(kind.name));
      std::filesystem::remove_all(base_.path());
      std::filesystem::create_directory(base_.path());
      if (file_name == "tokens.toml") plant_key(key_file());
      const auto path = base_.path() / file_name;
      kind.make(path);

      // What a seed that fails for an ordinary reason takes here, process
      // start included (a sanitized build on a busy machine needs most of a
      // second for that alone): the refusal may take at most 1 s more. A
      // seed that waited on the FIFO would not end at all; the limit of 10 s
      // stops it and fails the case.
      const auto timed_seed = [&](std::chrono::steady_clock::duration& took) {
        const auto started = std::chrono::steady_clock::now();
        Outcome result = Child({"svc://h", "r", "u", "t"}, env()).wait(std::chrono::seconds(10));
        took = std::chrono::steady_clock::now() - started;
        return result;
      };
      std::chrono::steady_clock::duration ordinary{};
      const auto lock_path = base_.path() / (file_name + ".lock");
      std::filesystem::create_directory(lock_path);
      EXPECT_EQ(timed_seed(ordinary).status, 1);
      std::filesystem::remove(lock_path);

      std::chrono::steady_clock::duration took{};
      const Outcome outcome = timed_seed(took);
      EXPECT_EQ(outcome.status, 1);
      EXPECT_LT(took, ordinary + std::chrono::seconds(1));
      EXPECT_TRUE(outcome.err.starts_with("Error: ")) << outcome.err;
      EXPECT_NE(outcome.err.find("\\\"" + path.string() + "\\\""), std::string::npos) << outcome.err;
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(std::filesystem::symlink_status(path).type(), kind.type);
      for (const auto& name : names_in(base_.path()))
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
  }
}

TEST_F(CredprimePosixTest, ControlCharactersReachStandardErrorOnlyAsEscapes) {
  struct Case {
    std::string_view name;
    std::string remote;
    std::string identity;
    std::string line;
  };
  const Case cases[] = {
      {"plain", "https://auth.example.com/", "alice@example.com",
       "seeded authz token under 'https://auth.example.com/repo' for alice@example.com\n"},
      {"escape sequence retitling the window", "svc://h", "eve\x1b]0;owned\x07",
       "seeded authz token under 'svc://h/repo' for eve\\x1B]0;owned\\x07\n"},
      {"carriage return faking a line", "svc://h\rseeded authz token under 'x'", "u",
       "seeded authz token under 'svc://h\\x0Dseeded authz token under 'x'/repo' for u\n"
       "credprime: 'svc://h\\x0Dseeded authz token under 'x'/repo' is not a URL with a host, so no root "
       "domain was filed with the token; if that was not meant, give auth_url as a URL first (such as "
       "https://auth.example.com/) and the repository second\n"},
      {"delete and tab", "svc://h", "a\x7f\tb", "seeded authz token under 'svc://h/repo' for a\\x7F\\x09b\n"},
      {"non-ASCII stays", "svc://h\xc3\xa9", "J\xc3\xb6rg \xe2\x9c\x93",
       "seeded authz token under 'svc://h\xc3\xa9/repo' for J\xc3\xb6rg \xe2\x9c\x93\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = seed({row.remote, "repo", row.identity, "t"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, row.line);
    EXPECT_EQ(outcome.out, "");
  }
  // The identity is filed as it was given: only what is shown is escaped.
  const TokenMap map = stored_map();
  EXPECT_EQ(map.remotes[1].token[0].user_id, "eve\x1b]0;owned\x07");

  // An error report and the log records, about a store whose path holds
  // control characters.
  const auto odd_base = base_.path() / "store\x1b]0;owned\x07\r";
  std::filesystem::create_directories(odd_base / "tokens.toml" / "inside");
  plant_key(odd_base / "sec-kiln_encryption_key");
  auto values = env();
  values["KILN_AUTH_PATH"] = odd_base.string();
  values["KILN_LOG"] = "0";
  const Outcome failed = Child({"svc://h", "r", "eve\x1b[2J", "t"}, values).wait();
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(only_line_feeds_end_lines(failed.err)) << failed.err;
  // Log lines escape as \xNN; the report is the error's structured rendering,
  // whose quoted texts carry their own escapes.
  EXPECT_NE(failed.err.find("store\\x1B]0;owned\\x07\\x0D/tokens.toml"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("\nError: Internal("), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("store\\u{1b}]0;owned\\u{7}\\r/tokens.toml"), std::string::npos) << failed.err;
}

TEST_F(CredprimePosixTest, LeftoverTemporaryFilesOfTheStoreFilesAreRemovedAndNothingElse) {
  // What seeds killed between writing and renaming left, and names that are
  // only alike.
  const std::vector<std::string> leftovers = {"tokens.toml.tmp-a1B2c3", "tokens.toml.tmp-ZZZZZZ",
                                              "sec-kiln_encryption_key.tmp-Q9w8E7"};
  const std::vector<std::string> alike = {
      "tokens.toml.tmp-a1B2c", "tokens.toml.tmp-a1B2c3d",           "tokens.toml.tmp-a1-2c3",
      "notes.tmp-a1B2c3",      "sec-kiln_encryption_key.tmp-Q9w8E", "tokens.toml.bak"};
  for (const auto& name : leftovers) write_file(base_.path() / name, std::string(4096, 'x'));
  for (const auto& name : alike) write_file(base_.path() / name, "keep");
  // A fresh store: the seed writes a new key file and tokens.toml twice.
  const Outcome outcome = seed({"svc://h", "r", "u", "t"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::string> expected = alike;
  for (const auto& name :
       {"sec-kiln_encryption_key", "sec-kiln_encryption_key.lock", "tokens.toml", "tokens.toml.lock"}) {
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(base_.path()), expected);
}

// The system call each thread of process `pid` is blocked in.
std::vector<long> blocking_calls(pid_t pid) {
  std::vector<long> calls;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    long call = -1;
    if (std::sscanf(read_file(task.path() / "syscall").c_str(), "%ld", &call) == 1) calls.push_back(call);
  }
  return calls;
}

TEST_F(CredprimePosixTest, ATemporaryFileOfAWriterHoldingTheLockIsNeverRemoved) {
  // Another process writing tokens.toml: it holds tokens.toml.lock and its
  // temporary file exists, not renamed yet. A seed started meanwhile must
  // wait for the lock before it touches any temporary file, this one
  // included; the writer then renames its file, which would fail had the
  // seed removed it.
  plant_key(key_file());
  const auto crashed = base_.path() / "tokens.toml.tmp-Crash1";
  write_file(crashed, "left by a killed writer");
  const auto writing = base_.path() / "tokens.toml.tmp-Writer";
  int ready[2], proceed[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(proceed), 0);
  // Exit codes: 2 no lock, 3 temporary file gone, 4 rename failed.
  kiln_testing::ChildProcess writer = kiln_testing::ChildProcess::fork([&] {
    auto lock = kiln_credential::acquire_file_lock(token_map());
    if (!lock) return 2;
    write_file(writing, "[[remotes]]\nremote = \"svc://writer/r\"\ntoken = []\n");
    static_cast<void>(::write(ready[1], "L", 1));
    char go = 0;
    static_cast<void>(::read(proceed[0], &go, 1));
    if (!std::filesystem::exists(writing)) return 3;
    if (::rename(writing.c_str(), token_map().c_str()) != 0) return 4;
    lock->release();
    return 0;
  });
  ::close(ready[1]);
  ::close(proceed[0]);
  char state = 0;
  ASSERT_EQ(::read(ready[0], &state, 1), 1);

  Child seeding({"svc://h", "r", "u", "t"}, env());
  // Until one of its threads waits in the lock call.
  EXPECT_TRUE(kiln_testing::eventually([&] {
    const auto calls = blocking_calls(seeding.pid());
    return std::find(calls.begin(), calls.end(), SYS_fcntl) != calls.end();
  }));
  // Waiting for the lock, it has removed nothing, the killed writer's file
  // neither: that waits for the lock too.
  EXPECT_TRUE(std::filesystem::exists(writing));
  EXPECT_TRUE(std::filesystem::exists(crashed));

  static_cast<void>(::write(proceed[1], "G", 1));
  EXPECT_EQ(writer.wait().status, 0);
  const Outcome outcome = seeding.wait();
  ::close(ready[0]);
  ::close(proceed[1]);
  ASSERT_EQ(outcome.status, 0) << outcome.err;

  // The seed read what the writer renamed and added its own remote; the
  // leftover went under the lock.
  const TokenMap map = stored_map();
  ASSERT_EQ(map.remotes.size(), 2u);
  EXPECT_EQ(map.remotes[0].remote, "svc://writer/r");
  EXPECT_EQ(map.remotes[1].remote, "svc://h/r");
  EXPECT_FALSE(std::filesystem::exists(crashed));
  EXPECT_FALSE(std::filesystem::exists(writing));
}

// Another user than root, and the way to run credprime as that user.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;
const std::vector<std::string> kAsOtherUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups", "--"};

TEST_F(CredprimePosixTest, RootSeedingIntoAUsersStoreLeavesItTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "seeding into another user's store needs root";
  if (!std::filesystem::exists(kAsOtherUser.front())) GTEST_SKIP() << "needs setpriv";
  // The store as that user made it: its directory and every file in it.
  ASSERT_EQ(::chown(base_.path().c_str(), kOtherUser, kOtherGroup), 0);
  ASSERT_EQ(::chmod(base_.path().c_str(), 0700), 0);
  const Outcome first = Child({"svc://h", "r", "user-1", "t1"}, env(), {}, kAsOtherUser).wait();
  ASSERT_EQ(first.status, 0) << first.err;

  const Outcome by_root = seed({"svc://h", "r", "root-seeded", "t2"});
  ASSERT_EQ(by_root.status, 0) << by_root.err;
  for (const auto& name : names_in(base_.path())) {
    SCOPED_TRACE(name);
    struct stat info {};
    ASSERT_EQ(::lstat((base_.path() / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOtherUser);
    EXPECT_EQ(info.st_gid, kOtherGroup);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }

  // The user's next seed reads and replaces both files as before.
  const Outcome again = Child({"svc://h", "r", "user-2", "t3"}, env(), {}, kAsOtherUser).wait();
  ASSERT_EQ(again.status, 0) << again.err;
  const TokenMap map = stored_map();
  ASSERT_EQ(map.remotes.size(), 1u);
  ASSERT_EQ(map.remotes[0].token.size(), 3u);
  EXPECT_EQ(open(map.remotes[0].token[1].token), (std::pair<std::string, std::uint32_t>{"t2", 2}));
  EXPECT_EQ(open(map.remotes[0].token[2].token), (std::pair<std::string, std::uint32_t>{"t3", 3}));
  EXPECT_EQ(stored_key().counter, 4u);
}

}  // namespace
