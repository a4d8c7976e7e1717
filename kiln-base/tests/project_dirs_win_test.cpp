// The project's folders on Windows: the calling user's local application
// data folder (a known folder) followed by Brightmoor\kiln\config. Skipped
// on other platforms, whose convention has its own tests.

#include "kiln_base/project_dirs.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "kiln_base/environment.hpp"

namespace kiln_base {
namespace {

constexpr bool kOnWindows = std::filesystem::path::preferred_separator == '\\';

TEST(ProjectDirsWindowsOnlyTest, ConfigFolderIsBelowTheLocalApplicationDataFolder) {
  if (!kOnWindows) GTEST_SKIP() << "known folders exist on Windows only";
  // The system sets LOCALAPPDATA to the same known folder for every process.
  const auto local = read_env("LOCALAPPDATA");
  ASSERT_TRUE(local.has_value());
  const auto folder = project_config_dir();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, std::filesystem::path(*local) / "Brightmoor" / "kiln" / "config");
  EXPECT_TRUE(folder->is_absolute());
  // The roaming tree is not the one used.
  const auto roaming = read_env("APPDATA");
  ASSERT_TRUE(roaming.has_value());
  EXPECT_NE(std::filesystem::path(*roaming), std::filesystem::path(*local));
}

}  // namespace
}  // namespace kiln_base
