// Replacing a file whole: the content of the result, for each step that can
// fail that the target keeps its old bytes and no temporary file stays
// behind, a directory at the target refused, and which leftover temporary
// files are removed. The POSIX-only cases are in replace_file_posix_test.cpp.

#include "files/replace_file.hpp"

#include <algorithm>
#include <string>
#include <vector>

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

TEST_F(ReplaceFileTest, ADirectoryAtTheTargetIsRefusedBeforeAnythingIsMade) {
  std::filesystem::create_directories(target_ / "inside");
  write_file(dir_ / "target.tmp-Left01", "leftover");
  auto replaced = replace_file(target_, std::string_view("new"));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().step, ReplaceStep::kCheckTarget);
  EXPECT_FALSE(replaced.error().error.is_not_found());
  EXPECT_EQ(replaced.error().error.display(),
            "\"" + target_.string() + "\" is a directory, not a regular file");
  EXPECT_TRUE(std::filesystem::is_directory(target_ / "inside"));
  // Refused means untouched: not even the leftover is removed.
  EXPECT_EQ(directory_names(), (std::vector<std::string>{"target", "target.tmp-Left01"}));
}

TEST_F(ReplaceFileTest, LeftoverTemporaryFilesOfTheTargetAndNothingElseAreRemoved) {
  // Run under the target's lock, no other writer's temporary file can be in
  // the middle of being written: these are what killed writers left.
  const std::vector<std::string> leftovers = {"target.tmp-AbC123", "target.tmp-zzzzzz", "target.tmp-000000"};
  const std::vector<std::string> kept = {
      "target.tmp-AbC12",    // five characters
      "target.tmp-AbC1234",  // seven
      "target.tmp-AbC.23",   // not a letter or digit
      "target.tmp-",         // none
      "target.tmpxAbC123",   // not the infix
      "target.TMP-XyZ789",   // case counts
      "other.tmp-AbC123",    // another file's
      "xtarget.tmp-AbC123",  // a longer name that ends alike
      "target.lock",
  };
  write_file(target_, old_content_);
  for (const auto& name : leftovers) write_file(dir_ / name, "half-written");
  for (const auto& name : kept) write_file(dir_ / name, "keep");
  // A directory of a temporary file's name is no temporary file.
  std::filesystem::create_directories(dir_ / "target.tmp-Dir001" / "inside");

  ASSERT_TRUE(replace_file(target_, std::string_view("new")).has_value());
  EXPECT_EQ(read_file(target_), "new");
  std::vector<std::string> expected = kept;
  expected.push_back("target");
  expected.push_back("target.tmp-Dir001");
  std::ranges::sort(expected);
  EXPECT_EQ(directory_names(), expected);
  for (const auto& name : kept) EXPECT_EQ(read_file(dir_ / name), "keep") << name;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "target.tmp-Dir001" / "inside"));
}

TEST_F(ReplaceFileTest, LeftoversAreFoundInAListingTooLongForOneRead) {
  // Far more names than one read of the listing returns, with the leftovers
  // wherever the file system's order puts them: the scan reads on to the
  // end, whatever batches the listing comes in.
  write_file(target_, old_content_);
  const std::string filler(100, 'f');
  constexpr int kFillers = 600;
  for (int index = 0; index < kFillers; ++index) write_file(dir_ / (filler + std::to_string(index)), "");
  const std::vector<std::string> leftovers = {"target.tmp-aaaaa1", "target.tmp-bbbbb2", "target.tmp-ccccc3",
                                              "target.tmp-ddddd4", "target.tmp-eeeee5", "target.tmp-fffff6"};
  for (const auto& name : leftovers) write_file(dir_ / name, "half-written");

  ASSERT_TRUE(replace_file(target_, std::string_view("new")).has_value());
  EXPECT_EQ(read_file(target_), "new");
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir_ / name)) << name;
  EXPECT_EQ(directory_names().size(), static_cast<std::size_t>(kFillers) + 1);
}

}  // namespace
}  // namespace kiln_credential
