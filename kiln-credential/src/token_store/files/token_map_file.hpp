#pragma once
// Reading a store file whole (`tokens.toml`, the fallback key file), the
// platform's way, and refusing what is no regular file in a store file's
// place. token_map_file_posix.cpp and token_map_file_win.cpp implement it.
//
// Whoever may write the store's directory can put a FIFO, a directory, a
// socket or a device where a store file belongs. Opening a FIFO for reading
// waits for a writer that may never come, while the caller holds the file's
// lock and every other kiln tool waits behind it; a directory or a device
// holds no store content at all. So a store file is opened so that opening
// never waits, and anything but a regular file fails at once, with an error
// that names the file and says what it is instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kiln_error_set/io_error.hpp"

namespace kiln_credential {

// The step of a read that failed: the steps have different log records.
enum class ReadStep {
  kOpen,     // the file could not be opened (a missing file included)
  kType,     // it was opened but is no regular file (a FIFO, a directory...)
  kRefused,  // it is larger than a store file may be, or someone else's
  kRead,     // it was opened but reading it failed
};

// The largest store file that is read: 64 MiB, some 190,000 remotes with a
// token each (10,000 remotes take 3.4 MB). Checked before anything is read,
// so that a huge or sparse file costs neither the memory nor the time.
inline constexpr std::uint64_t kMaxStoreFileSize = std::uint64_t{64} << 20;

struct ReadFailure {
  ReadStep step;
  kiln_error_set::IoError error;
};

// The whole content of `path`, as bytes. The file is opened for reading only
// and without waiting (POSIX: O_NONBLOCK, so a FIFO opens at once); a link
// is followed. Then it must be a regular file: anything else fails with
// `kType` and the error of `not_a_regular_file`, which is never "not found".
// It fails with `kRefused`, naming the file, when it is larger than
// `kMaxStoreFileSize` and, on POSIX, when it belongs neither to the
// effective user nor to the owner of its folder (so that root may seed
// into a user's store, but nobody reads or rewrites a map someone else
// planted).
// On Windows other openers may read the file, but not write or delete it,
// while it is open. The string is allocated with `room` bytes to spare
// after the content, for a caller that adds to the text in place. Blocking,
// but only as long as the read itself.
[[nodiscard]] std::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path,
                                                                      std::size_t room = 0);

// Nothing when nothing is at `path`, or a regular file, or a symbolic link
// (which is not followed: a replace puts a file in the link's place), or
// when looking fails (what comes next meets that failure and reports it);
// otherwise the error of `not_a_regular_file` for what is there.
[[nodiscard]] std::expected<void, kiln_error_set::IoError> refuse_special_file(
    const std::filesystem::path& path);

// The error for a store file that is something else: of kind "other",
// `"<path>" is a FIFO, not a regular file` (or "a directory", "a socket",
// "a character device", "a block device", "of an unknown type").
[[nodiscard]] inline kiln_error_set::IoError not_a_regular_file(const std::filesystem::path& path,
                                                                std::string_view what) {
  const std::u8string text = path.u8string();
  std::string message = "\"";
  message.append(text.begin(), text.end());
  message += "\" is ";
  message += what;
  message += ", not a regular file";
  return kiln_error_set::IoError::other(std::move(message));
}

// The error for a store file larger than `kMaxStoreFileSize`.
[[nodiscard]] inline kiln_error_set::IoError too_large_store_file(const std::filesystem::path& path,
                                                                  std::uint64_t size) {
  const std::u8string text = path.u8string();
  std::string message = "\"";
  message.append(text.begin(), text.end());
  message += "\" holds " + std::to_string(size) + " bytes, more than the " +
             std::to_string(kMaxStoreFileSize >> 20) +
             " MiB a store file may hold; it is left as it is: move it away if it is not the store's";
  return kiln_error_set::IoError::other(std::move(message));
}

}  // namespace kiln_credential
