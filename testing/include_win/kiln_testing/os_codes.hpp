#pragma once
// The system error codes that tests expect, for Windows (the values of
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED and ERROR_ALREADY_EXISTS). POSIX
// has the same names with its own codes
// (include_posix/kiln_testing/os_codes.hpp).

#include <cstdint>

namespace kiln_testing::os_codes {

// Opening a file in a directory that does not exist.
inline constexpr std::int32_t kMissingDirectory = 3;
// Opening a directory to read it as a file.
inline constexpr std::int32_t kIsADirectory = 5;
// Creating a directory where a file already is.
inline constexpr std::int32_t kAlreadyExists = 183;

}  // namespace kiln_testing::os_codes
