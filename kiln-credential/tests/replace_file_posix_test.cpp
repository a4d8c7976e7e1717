// Replacing a file whole, the POSIX cases: the mode of the result, symbolic
// links, a name too long for the temporary file, a write cut short by a file
// size limit, targets that are no regular file, the owner and group a
// replaced file keeps, and a rename the directory refuses.

#include "files/replace_file.hpp"

#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kiln_testing/child_process.hpp"
#include "kiln_testing/fixtures.hpp"
#include "support/long_path.hpp"
#include "support/replace_file_fixture.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::read_file;
using kiln_testing::run_in_child;
using kiln_testing::TempDir;
using kiln_testing::write_file;
using testing::directory_of_length;
using ReplaceFilePosixTest = testing::ReplaceFileTest;

// Exit codes of the children: which check failed.
enum ChildResult : int { kPassed = 0, kReplaced, kWrongStep, kWrongError, kNoLimit };

int replace_expecting(const std::filesystem::path& target, std::string_view content, ReplaceStep step,
                      int code) {
  auto replaced = replace_file(target, content);
  if (replaced.has_value()) return kReplaced;
  if (replaced.error().step != step) return kWrongStep;
  if (replaced.error().error.os_code() != code) return kWrongError;
  return kPassed;
}

TEST_F(ReplaceFilePosixTest, TheResultIsAFileOnlyItsOwnerCanReadOrWrite) {
  for (const std::string_view content : {std::string_view("first\n"), std::string_view("second\n")}) {
    ASSERT_TRUE(replace_file(target_, content).has_value());
    struct stat info {};
    ASSERT_EQ(::stat(target_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(ReplaceFilePosixTest, ReplacesASymbolicLinkAndLeavesWhatItPointsTo) {
  write_file(dir_ / "elsewhere", old_content_);
  std::filesystem::create_symlink(dir_ / "elsewhere", target_);
  ASSERT_TRUE(replace_file(target_, std::string_view("new\n")).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(target_));
  EXPECT_EQ(read_file(target_), "new\n");
  EXPECT_EQ(read_file(dir_ / "elsewhere"), old_content_);
}

TEST_F(ReplaceFilePosixTest, ANameTooLongForTheTemporaryFileTouchesNothing) {
  // A target whose path is as long as the system allows: the temporary
  // file's longer name is not.
  const auto directory = directory_of_length(dir_.path(), 4088);
  const auto target = directory / "target";
  write_file(target, old_content_);
  auto replaced = replace_file(target, std::string_view("new"));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().step, ReplaceStep::kCreateTemporary);
  EXPECT_EQ(replaced.error().error.os_code(), ENAMETOOLONG);
  EXPECT_EQ(read_file(target), old_content_);
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(directory), std::filesystem::directory_iterator()),
      1);
}

TEST_F(ReplaceFilePosixTest, AFailedWriteLeavesTheTargetByteIdenticalAndNoTemporaryFile) {
  write_file(target_, old_content_);
  // The file-size limit stands in for a full disk: the first write is cut
  // short at the limit and the one that continues it fails.
  for (const rlim_t limit_bytes : {rlim_t{0}, rlim_t{5}, rlim_t{4096}}) {
    SCOPED_TRACE(limit_bytes);
    const int result = run_in_child([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{limit_bytes, limit_bytes};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return int{kNoLimit};
      return replace_expecting(target_, std::string(8192, 'n'), ReplaceStep::kWrite, EFBIG);
    });
    EXPECT_EQ(result, kPassed);
    EXPECT_EQ(read_file(target_), old_content_);
    EXPECT_EQ(directory_names(), std::vector<std::string>{"target"});
  }
}

TEST_F(ReplaceFilePosixTest, WhatIsNoRegularFileAtTheTargetIsRefusedAndLeftAsItIs) {
  struct Case {
    std::string_view name;
    std::function<void(const std::filesystem::path&)> make;
    std::string_view what;
  };
  const Case cases[] = {
      {"directory", [](const auto& path) { std::filesystem::create_directories(path / "inside"); },
       "a directory"},
      {"FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "a FIFO"},
      {"socket",
       [](const auto& path) {
         const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.native().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, path.c_str());
         ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(listening);
       },
       "a socket"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto target = dir / "tokens.toml";
    row.make(target);
    write_file(dir / "tokens.toml.tmp-Left01", "leftover");
    struct stat before {};
    ASSERT_EQ(::lstat(target.c_str(), &before), 0);

    auto replaced = replace_file(target, std::string_view("new"));
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().step, ReplaceStep::kCheckTarget);
    EXPECT_EQ(replaced.error().error.display(),
              "\"" + target.string() + "\" is " + std::string(row.what) + ", not a regular file");
    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
        2);
  }
}

TEST_F(ReplaceFilePosixTest, ALinkNamedLikeALeftoverIsNeitherFollowedNorRemoved) {
  write_file(dir_ / "elsewhere", old_content_);
  std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "target.tmp-Link01");
  std::filesystem::create_symlink(dir_ / "never-made", dir_ / "target.tmp-Link02");
  ASSERT_TRUE(replace_file(target_, std::string_view("new")).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "target.tmp-Link01"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "target.tmp-Link02"));
  EXPECT_EQ(read_file(dir_ / "elsewhere"), old_content_);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never-made"));
}

TEST_F(ReplaceFilePosixTest, TheResultIsPrivateWhateverTheUmaskAndTheOldMode) {
  write_file(target_, old_content_);
  ASSERT_EQ(::chmod(target_.c_str(), 0644), 0);
  const mode_t previous = ::umask(0277);
  const bool replaced = replace_file(target_, std::string_view("new")).has_value();
  const bool created = replace_file(dir_ / "fresh", std::string_view("new")).has_value();
  ::umask(previous);
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(created);
  for (const auto& path : {target_, dir_ / "fresh"}) {
    SCOPED_TRACE(path.string());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
}

// Another user than root for the ownership cases, and the switch to it.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

bool become_other_user() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kOtherGroup) == 0 && ::setuid(kOtherUser) == 0;
}

TEST_F(ReplaceFilePosixTest, AReplacedFileKeepsItsOwnerAndGroupWhereTheWriterMayGiveThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // The directory belongs to the other user, as a user's store does when
  // root seeds into it.
  ASSERT_EQ(::chown(dir_.path().c_str(), kOtherUser, kOtherGroup), 0);

  // Root replaces the user's file: it stays the user's.
  write_file(target_, old_content_);
  ASSERT_EQ(::chown(target_.c_str(), kOtherUser, kOtherGroup), 0);
  ASSERT_TRUE(replace_file(target_, std::string_view("by root")).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(target_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kOtherUser);
  EXPECT_EQ(info.st_gid, kOtherGroup);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(target_), "by root");

  // A file root makes anew is root's: only replaced files keep an owner.
  ASSERT_TRUE(replace_file(dir_ / "fresh", std::string_view("new")).has_value());
  ASSERT_EQ(::stat((dir_ / "fresh").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 0u);

  // The user replaces root's file in the user's own directory: the user may
  // not give it to root, and that is no failure; the result is the user's.
  write_file(dir_ / "roots", old_content_);
  const int result = run_in_child([&] {
    if (!become_other_user()) return 90;
    return replace_file(dir_ / "roots", std::string_view("by user")).has_value() ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
  ASSERT_EQ(::stat((dir_ / "roots").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kOtherUser);
  EXPECT_EQ(info.st_gid, kOtherGroup);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(dir_ / "roots"), "by user");
}

TEST_F(ReplaceFilePosixTest, ARefusedRenameFailsWithTheSystemsCodeAndRemovesTheTemporaryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a rename the directory refuses needs a file of another user";
  // In a sticky directory that everyone may write, only a file's owner may
  // rename over it: the user's replace of root's file gets as far as the
  // rename and fails there.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
  write_file(target_, old_content_);
  const int result = run_in_child([&] {
    if (!become_other_user()) return 90;
    return replace_expecting(target_, "new", ReplaceStep::kRename, EPERM);
  });
  EXPECT_EQ(result, kPassed);
  EXPECT_EQ(read_file(target_), old_content_);
  EXPECT_EQ(directory_names(), std::vector<std::string>{"target"});
}

}  // namespace
}  // namespace kiln_credential
