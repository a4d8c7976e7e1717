// What a seed refuses so that a store keeps one key and never reuses a
// counter, end to end: a store folder others may change, a token map that
// someone else owns or that is far too large, a key file that is a link or
// has a second name, and a lock that cannot be waited for. Each refusal has
// status 1, says what to do, and changes nothing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiln_credential/file_lock.hpp"
#include "support/credprime_fixture.hpp"

namespace {

using namespace kiln_credprime_testing;  // the fixture and its helpers

constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

TEST_F(CredprimePosixTest, StoreFolderOthersMayWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to other groups needs root";
  struct Case {
    mode_t mode;
    gid_t group;
    const char* refused_for;  // null: accepted
  };
  // gid 0 is root's own group; 100 is a group of others.
  const Case cases[] = {
      {0700, 0, nullptr},       {0755, 100, nullptr},
      {0770, 0, nullptr},       {0777, 0, "may be changed by every user (mode 0777"},
      {01777, 0, "every user"}, {0770, 100, "may be changed by the members of its group (gid 100)"},
      {0730, 100, "its group"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(fmt::format("{:04o} gid {}", row.mode, row.group));
    std::filesystem::remove_all(base_.path());
    std::filesystem::create_directory(base_.path());
    ASSERT_EQ(::chown(base_.path().c_str(), 0, row.group), 0);
    ASSERT_EQ(::chmod(base_.path().c_str(), row.mode), 0);

    const Outcome outcome = seed({"svc://h", "r", "u", "t"});
    if (row.refused_for == nullptr) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      continue;
    }
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(row.refused_for), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("chmod 700 \\\"" + base_.path().string() + "\\\""), std::string::npos)
        << outcome.err;
    EXPECT_TRUE(names_in(base_.path()).empty()) << "the refused seed left files behind";
  }
}

TEST_F(CredprimePosixTest, TokenMapOfAnotherOwnerIsNeitherReadNorRewritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(seed({"svc://h", "r", "u", "t1"}).status, 0);
  // Someone else's map in root's folder (planted, or left there).
  ASSERT_EQ(::chown(token_map().c_str(), kOtherUser, kOtherGroup), 0);
  const std::string before = read_file(token_map());
  const std::string key_before = read_file(key_file());

  const Outcome outcome = seed({"svc://h", "r", "u", "t2"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(
      outcome.err.find("belongs to uid 65534, neither to this user (uid 0) nor to the owner of its folder"),
      std::string::npos)
      << outcome.err;
  EXPECT_EQ(read_file(token_map()), before);
  EXPECT_EQ(read_file(key_file()), key_before);

  // In a folder of that user's own, root may seed (sudo into a user's store).
  ASSERT_EQ(::chown(base_.path().c_str(), kOtherUser, kOtherGroup), 0);
  ASSERT_EQ(::chown(key_file().c_str(), kOtherUser, kOtherGroup), 0);
  EXPECT_EQ(seed({"svc://h", "r", "u", "t3"}).status, 0);
}

TEST_F(CredprimePosixTest, TokenMapBeyondTheCeilingFailsBeforeItIsRead) {
  ASSERT_EQ(seed({"svc://h", "r", "u", "t1"}).status, 0);
  // A sparse file of 3 GiB: no disk, but reading it would take the memory.
  const int file = ::open(token_map().c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::ftruncate(file, std::int64_t{3} << 30), 0);
  ::close(file);
  const std::string key_before = read_file(key_file());

  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = seed({"svc://h", "r", "u", "t2"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find(token_map().string() + "\\\" holds 3221225472 bytes, more than the 64 MiB a "
                                                    "store file may hold"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(std::filesystem::file_size(token_map()), std::uint64_t{3} << 30);
  EXPECT_EQ(read_file(key_file()), key_before);
}

// Two stores that share one key file through a link would each advance
// their own copy of the counter: a seed into either one reuses the other's
// counter values. The link is refused, in both its forms, and nothing in
// either store changes.
TEST_F(CredprimePosixTest, KeyFileThatIsALinkOrHasTwoNamesIsRefused) {
  TempDir other_store;
  ASSERT_EQ(Child({"svc://a", "r", "u", "t"},
                  {{"KILN_AUTH_PATH", other_store.path().string()}, {"KILN_AUTH_STORE", "fallback"}})
                .wait()
                .status,
            0);
  const auto other_key = other_store.path() / "sec-kiln_encryption_key";
  const std::string other_before = read_file(other_key);
  struct Case {
    const char* name;
    void (*link)(const std::filesystem::path& target, const std::filesystem::path& name);
    const char* says;
  };
  const Case cases[] = {
      {"symbolic link",
       [](const auto& target, const auto& name) { std::filesystem::create_symlink(target, name); },
       "is a symbolic link to"},
      {"hard link",
       [](const auto& target, const auto& name) { std::filesystem::create_hard_link(target, name); },
       "has 2 names (hard links)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(key_file());
    std::filesystem::remove(token_map());
    row.link(other_key, key_file());

    const Outcome outcome = seed({"svc://b", "r", "u", "t"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(row.says), std::string::npos) << outcome.err;
    EXPECT_EQ(read_file(other_key), other_before);
    EXPECT_FALSE(std::filesystem::exists(token_map()));
    EXPECT_TRUE(std::filesystem::is_symlink(key_file()) || std::filesystem::hard_link_count(key_file()) == 2);
  }
}

// With no thread to wait on (a process limit), a lock that another process
// holds fails with the lock file and the cause, not a bare task failure.
TEST_F(CredprimePosixTest, ContendedLockWithoutAThreadNamesTheLockFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "running under another user's process limit needs root";
  for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/prlimit"}) {
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << "needs " << tool;
  }
  ASSERT_EQ(::chown(base_.path().c_str(), kOtherUser, kOtherGroup), 0);
  ASSERT_EQ(::chmod(base_.path().c_str(), 0700), 0);
  auto held = kiln_credential::acquire_file_lock(key_file());
  ASSERT_TRUE(held.has_value()) << held.error().display();

  // One process for that user: credprime itself, and no thread beside it.
  const Outcome outcome = Child({"svc://h", "r", "u", "t"}, env(), {},
                                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "/usr/bin/prlimit", "--nproc=1", "--"})
                              .wait(std::chrono::seconds(20));
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_NE(outcome.err.find("sec-kiln_encryption_key.lock\\\" is held by another process, and waiting for "
                             "it failed: task was cancelled"),
            std::string::npos)
      << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(token_map()));
}

// A key file restored from an older copy is behind the tokens sealed under
// it: one seed moves past them, saves that first, and says so.
TEST_F(CredprimePosixTest, KeyRestoredFromAnOlderCopyHealsInOneSeedAndSaysSo) {
  ASSERT_EQ(seed({"svc://h", "a", "u", "t1"}).status, 0);
  const std::string older = read_file(key_file());  // counter 2
  for (const char* repo : {"b", "c", "d"}) ASSERT_EQ(seed({"svc://h", repo, "u", "t"}).status, 0);
  write_key_file(older);

  const Outcome outcome = seed({"svc://h", "e", "u", "t5"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(
      outcome.err,
      "seeded authz token under 'svc://h/e' for u\n"
      "credprime: the encryption key's stored counter (2) was behind a token already sealed under it (a "
      "key restored from an older copy); moved on to 5\n");
  EXPECT_EQ(open(stored_map().remotes[4].token[0].token), (std::pair<std::string, std::uint32_t>{"t5", 5}));
  EXPECT_EQ(stored_key().counter, 6u);
}

}  // namespace
