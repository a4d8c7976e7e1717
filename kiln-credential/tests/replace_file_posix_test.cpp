// Replacing a file whole, the POSIX cases: the mode of the result, symbolic
// links, a name too long for the temporary file, a write cut short by a file
// size limit, and the error of a rename onto a directory.

#include "replace_file.hpp"

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kiln_testing/fixtures.hpp"
#include "support/posix_process.hpp"
#include "support/replace_file_fixture.hpp"

namespace kiln_credential {
namespace {

using testing::directory_of_length;
using testing::run_in_child;
using kiln_testing::read_file;
using kiln_testing::TempDir;
using kiln_testing::write_file;
using ReplaceFilePosixTest = testing::ReplaceFileTest;

// Exit codes of the children: which check failed.
enum ChildResult : int { kPassed = 0, kReplaced, kWrongStep, kWrongError, kNoLimit };

int replace_expecting(const std::filesystem::path& target, std::string_view content,
                      ReplaceStep step, int code) {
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
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory),
                          std::filesystem::directory_iterator()),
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

TEST_F(ReplaceFilePosixTest, ARenameOntoADirectoryFailsWithTheSystemsCode) {
  std::filesystem::create_directories(target_ / "inside");
  auto replaced = replace_file(target_, std::string_view("new"));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().error.os_code(), EISDIR);
}

}  // namespace
}  // namespace kiln_credential
