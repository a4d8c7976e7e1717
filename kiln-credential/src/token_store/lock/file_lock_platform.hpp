#pragma once
// The operating-system half of file_lock.hpp: canonical directories, opening
// lock files and the whole-file exclusive lock. file_lock_posix.cpp and
// file_lock_win.cpp implement it; file_lock.cpp holds the rules they share.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "kiln_error_set/io_error.hpp"

namespace kiln_credential::file_lock_platform {

// A file descriptor on POSIX, a HANDLE on Windows; -1 is invalid on both.
using NativeHandle = std::intptr_t;

// The directory's final path with every link followed. Fails with the
// system's error, for a missing directory and for the empty path too.
[[nodiscard]] std::expected<std::filesystem::path, kiln_error_set::IoError> canonical_directory(
    const std::filesystem::path& directory);

enum class OpenMode {
  // The file as it is: no creation, no truncation.
  kExisting,
  // Created when missing (mode 0600 on POSIX), emptied when present.
  kCreateOrTruncate,
};

// Opens the lock file, shared with other openers, without following a link
// in its place: a symbolic link (on Windows any reparse point) fails, on
// POSIX with the system's ELOOP, on Windows with an error of kind "other".
// Fails with the system's error otherwise.
[[nodiscard]] std::expected<NativeHandle, kiln_error_set::IoError> open_lock_file(
    const std::filesystem::path& path, OpenMode mode);

// Takes the exclusive lock over the whole file, waiting until it is granted.
[[nodiscard]] std::expected<void, kiln_error_set::IoError> lock_whole_file(NativeHandle handle);

// Takes the exclusive lock over the whole file only if it is free now:
// true when taken, false when another open of the file holds it. Fails with
// the system's error.
[[nodiscard]] std::expected<bool, kiln_error_set::IoError> try_lock_whole_file(NativeHandle handle);

// Unlocks the whole file (a failure is ignored: closing drops the lock
// anyway), then closes it.
void unlock_and_close(NativeHandle handle) noexcept;

// Closes a handle that holds no lock.
void close_handle(NativeHandle handle) noexcept;

// Sleeps the calling thread for the one pause between the two open passes:
// 0 seconds and 10,000,000 nanoseconds.
void pause_before_second_pass() noexcept;

}  // namespace kiln_credential::file_lock_platform
