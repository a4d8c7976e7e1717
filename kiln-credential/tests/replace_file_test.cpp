// Replacing a file whole: the content of the result, and for each step that
// can fail, that the target keeps its old bytes and no temporary file stays
// behind. The POSIX-only cases are in replace_file_posix_test.cpp.

#include "replace_file.hpp"

#include <gtest/gtest.h>

#include "kiln_testing/fixtures.hpp"
#include "support/replace_file_fixture.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::read_file;
using kiln_testing::write_file;
using testing::ReplaceFileTest;

TEST_F(ReplaceFileTest, CreatesOrReplacesWithExactlyTheNewBytes) {
  const std::string binary("\0\xff\n\r", 4);
  for (const std::string& content :
       {old_content_, std::string("new\n"), std::string(), binary, std::string(256 << 10, 'x')}) {
    SCOPED_TRACE(content.size());
    ASSERT_TRUE(replace_file(target_, content).has_value());
    EXPECT_EQ(read_file(target_), content);
    EXPECT_EQ(directory_names(), std::vector<std::string>{"target"});
  }
  const std::vector<std::uint8_t> record{2, 0, 0, 0, 0xaa};
  ASSERT_TRUE(replace_file(target_, std::span<const std::uint8_t>(record)).has_value());
  EXPECT_EQ(read_file(target_), std::string("\x02\0\0\0\xaa", 5));
}

TEST_F(ReplaceFileTest, AMissingDirectoryMeansNoTemporaryFileAndNothingMade) {
  auto replaced = replace_file(dir_ / "missing" / "target", std::string_view("new"));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().step, ReplaceStep::kCreateTemporary);
  EXPECT_TRUE(replaced.error().error.is_not_found());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(ReplaceFileTest, AFailedRenameRemovesTheTemporaryFile) {
  std::filesystem::create_directories(target_ / "inside");
  auto replaced = replace_file(target_, std::string_view("new"));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().step, ReplaceStep::kRename);
  EXPECT_TRUE(std::filesystem::is_directory(target_ / "inside"));
  EXPECT_EQ(directory_names(), std::vector<std::string>{"target"});
}

}  // namespace
}  // namespace kiln_credential
