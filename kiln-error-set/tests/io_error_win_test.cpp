// Operating-system errors on Windows: codes are GetLastError values, whose
// text comes from the system's message tables. The tests run on Windows
// only (under Wine in the cross build) and are skipped elsewhere.

#include "kiln_error_set/io_error.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kiln_error_set {
namespace {

constexpr bool kOnWindows = std::filesystem::path::preferred_separator == '\\';

// Win32 codes, spelled out so that the file compiles on every platform.
constexpr std::int32_t kFileNotFound = 2;     // ERROR_FILE_NOT_FOUND
constexpr std::int32_t kPathNotFound = 3;     // ERROR_PATH_NOT_FOUND
constexpr std::int32_t kAccessDenied = 5;     // ERROR_ACCESS_DENIED
constexpr std::int32_t kAlreadyExists = 183;  // ERROR_ALREADY_EXISTS

TEST(IoErrorWindowsOnlyTest, SystemTextIsOneLineWithoutTheTrailingBreak) {
  if (!kOnWindows) GTEST_SKIP() << "Win32 error codes exist on Windows only";
  for (const std::int32_t code : {kFileNotFound, kPathNotFound, kAccessDenied, kAlreadyExists}) {
    SCOPED_TRACE(code);
    const std::string text = os_error_message(code);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), ' ');
    EXPECT_EQ(IoError::from_os(code).display(), text);
  }
  // Different codes are different messages (the text really is the code's).
  EXPECT_NE(os_error_message(kFileNotFound), os_error_message(kAccessDenied));
}

TEST(IoErrorWindowsOnlyTest, FileAndPathNotFoundBothCountAsNotFound) {
  if (!kOnWindows) GTEST_SKIP() << "Win32 error codes exist on Windows only";
  EXPECT_TRUE(IoError::from_os(kFileNotFound).is_not_found());
  EXPECT_TRUE(IoError::from_os(kPathNotFound).is_not_found());
  EXPECT_FALSE(IoError::from_os(kAccessDenied).is_not_found());
  EXPECT_FALSE(IoError::from_os(kAlreadyExists).is_not_found());
  EXPECT_FALSE(IoError::other("missing").is_not_found());
}

TEST(IoErrorWindowsOnlyTest, DebugRenderingCarriesTheWin32Code) {
  if (!kOnWindows) GTEST_SKIP() << "Win32 error codes exist on Windows only";
  const auto error = IoError::from_os(kAlreadyExists);
  std::string expected = "Os { code: 183, message: ";
  write_quoted(expected, os_error_message(kAlreadyExists));
  expected += " }";
  EXPECT_EQ(error.debug(), expected);
  EXPECT_EQ(error.os_code(), kAlreadyExists);
}

TEST(IoErrorWindowsOnlyTest, CodeWithoutAMessageStillDisplaysSomething) {
  if (!kOnWindows) GTEST_SKIP() << "Win32 error codes exist on Windows only";
  // No system message table has an entry for this code.
  constexpr std::int32_t kUnknown = 0x2FFFFFFF;
  EXPECT_EQ(os_error_message(kUnknown), "Unknown error " + std::to_string(kUnknown));
}

}  // namespace
}  // namespace kiln_error_set
