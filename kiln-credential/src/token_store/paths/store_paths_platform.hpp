#pragma once
// The platform's way of making the store's directories.
// store_paths_posix.cpp and store_paths_win.cpp implement it.

#include <expected>
#include <filesystem>

#include "kiln_error_set/io_error.hpp"

namespace kiln_credential {

// Creates `directory` and every missing parent. A directory that already
// exists, or that another process creates meanwhile, counts as success; a
// non-directory in the way is an error. New directories are private to the
// user (mode 0700 on POSIX). Blocking.
[[nodiscard]] std::expected<void, kiln_error_set::IoError> create_private_directories(
    const std::filesystem::path& directory);

}  // namespace kiln_credential
