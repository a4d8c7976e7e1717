#pragma once
// Reading the fallback key file, the platform's way, with the checks that
// make a key found there one this user can trust: a private regular file of
// the user's own. key_file_posix.cpp and key_file_win.cpp implement it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "kiln_error_set/error.hpp"

namespace kiln_credential {

// The bytes of the fallback key file at `path`, or nothing when no file (and
// no link) is there at all. Never blocks on what it opens. Fails, naming the
// file and saying what is wrong with it and how to mend it, when something
// is there that cannot be examined or read, is not a regular file (a FIFO, a
// directory, a dangling or looping link), or could be known to someone else:
// - POSIX: any group or other permission bit, or an owner that is neither
//   the effective user nor the owner of the file's directory (so that root
//   may seed into a user's store);
// - Windows: an owner that is neither the process's user, nor its default
//   owner for new objects, nor the owner of the file's directory.
// The length is not checked here.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, kiln_error_set::StringError>
read_key_file(const std::filesystem::path& path);

}  // namespace kiln_credential
