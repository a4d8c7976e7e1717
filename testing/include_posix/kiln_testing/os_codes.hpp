#pragma once
// The system error codes that tests expect, for POSIX systems. Windows has
// the same names with its own codes (include_win/kiln_testing/os_codes.hpp);
// the test suites' CMake picks the one of the platform.

#include <cerrno>
#include <cstdint>

namespace kiln_testing::os_codes {

// Opening a file in a directory that does not exist.
inline constexpr std::int32_t kMissingDirectory = ENOENT;
// Opening a directory to read it as a file.
inline constexpr std::int32_t kIsADirectory = EISDIR;
// Creating a directory where a file already is.
inline constexpr std::int32_t kAlreadyExists = EEXIST;

}  // namespace kiln_testing::os_codes
