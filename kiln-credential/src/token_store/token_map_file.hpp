#pragma once
// Reading the token map file whole, the platform's way.
// token_map_file_posix.cpp and token_map_file_win.cpp implement it.

#include <expected>
#include <filesystem>
#include <string>

#include "kiln_error_set/io_error.hpp"

namespace kiln_credential {

// The step of a read that failed: the two have different log records.
enum class ReadStep {
  kOpen,  // the file could not be opened (a missing file included)
  kRead,  // it was opened but reading it failed
};

struct ReadFailure {
  ReadStep step;
  kiln_error_set::IoError error;
};

// The whole content of `path`, as bytes. The file is opened for reading only;
// on Windows other openers may read it, but not write or delete it, while it
// is open. Blocking.
[[nodiscard]] std::expected<std::string, ReadFailure> read_whole_file(
    const std::filesystem::path& path);

}  // namespace kiln_credential
