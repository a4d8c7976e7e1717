#pragma once
// Replacing a file's whole content so that it is never seen empty or
// half-written: the store's way of writing `tokens.toml` and the fallback
// key file, both shared with the other kiln tools.
//
// REQUIRES: the caller holds the target's lock file (file_lock.hpp) around
// the call: tokens.toml.lock for `tokens.toml`, sec-kiln_encryption_key.lock
// for the key file. Besides keeping two writers from racing for the rename,
// the lock is what makes the first step safe.
//
// The steps:
// 1. Something at the target that is neither a regular file nor a symbolic
//    link (a directory, a FIFO, a socket, a device) is refused: nothing is
//    done, nothing changes.
// 2. Leftover temporary files of the target are removed: regular files named
//    exactly `<target>.tmp-` and six letters or digits, which a writer killed
//    between creating and renaming its file left behind. Every writer makes
//    and renames its temporary file while it holds the target's lock, so
//    under that lock none of them is being written. Nothing else is removed,
//    and a link is never followed (one so named is left alone). Failures to
//    remove are ignored: the files are only wasted space. On POSIX the
//    listing ends at the first batch that left room for another entry; a
//    file system that hands out shorter batches before its end may keep a
//    leftover until a later replace.
// 3. The new content goes to a temporary file in the target's directory (so
//    the rename stays on one file system), named `<target>.tmp-XXXXXX`,
//    created exclusively and private to the user.
// 4. On POSIX, when the target is a regular file, the temporary file takes
//    its owner and group, so that root seeding into a user's store leaves the
//    user's files that user's. A process that may not give them (any but
//    root, unless the group is one of its own) leaves them as they are: that
//    is no failure. The mode is 0600 either way.
// 5. It is written in full (short writes are continued, interrupted ones
//    retried, a write that takes no bytes fails), flushed to disk and closed,
//    then renamed over the target; on POSIX the directory is flushed last,
//    so the rename itself survives a power cut.
// A crash, a kill or a full disk at any moment leaves either the old content
// or the new one. On any failure before the rename the temporary file is
// removed and the target is left exactly as it was.
//
//   if (auto replaced = replace_file(path, text); !replaced) {
//     // replaced.error().step says which step failed, .error the reason.
//   }
//
// What it does not do:
// - take the lock (see REQUIRES);
// - keep the target's permissions: the new file is 0600 on POSIX whatever
//   the old one was; on Windows it takes the directory's inherited
//   permissions, and the owner is the writing user (there is nothing to
//   keep: a profile's files belong to the profile's user already);
// - follow a symbolic link at the target: the link itself is replaced, by a
//   file of the writing user;
// - clean up after a crash between creating and renaming the temporary file
//   at once: that file stays until the next replace of the same target.
//
// replace_file.cpp holds what the platforms share; replace_file_posix.cpp and
// replace_file_win.cpp implement the rest. Blocking.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "kiln_error_set/io_error.hpp"

namespace kiln_credential {

// The step of a replace that failed.
enum class ReplaceStep {
  // Neither a regular file nor a symbolic link is at the target; the error
  // names it and what it is. Nothing was done.
  kCheckTarget,
  // The temporary file could not be created; nothing was written anywhere.
  kCreateTemporary,
  // POSIX only: the temporary file could not be given the target's owner
  // and group for another reason than not being allowed to, or its mode.
  kSetOwner,
  // Writing or closing the temporary file failed, or a write took no bytes.
  kWrite,
  // Flushing the temporary file to disk failed.
  kFlush,
  // The temporary file could not be renamed over the target.
  kRename,
  // POSIX only: the directory could not be flushed after the rename. The
  // target already holds the new content, but a power cut may undo that.
  kFlushDirectory,
};

struct ReplaceFailure {
  ReplaceStep step;
  kiln_error_set::IoError error;
};

// The failure of `step` with `error`, as the platform files return it.
[[nodiscard]] inline std::unexpected<ReplaceFailure> replace_failure(ReplaceStep step,
                                                                     kiln_error_set::IoError error) {
  return std::unexpected(ReplaceFailure{step, std::move(error)});
}

// Replaces the content of `target` with `content`, creating the file when it
// is missing (its directory must exist).
[[nodiscard]] std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target,
                                                               std::span<const std::byte> content);

// True when `name` is exactly the name of a temporary file of a target
// named `target_name`: the target's name, ".tmp-", then six ASCII letters or
// digits, compared as they are (no case folding).
[[nodiscard]] bool is_temporary_name_of(const std::filesystem::path& target_name,
                                        const std::filesystem::path& name);

// The same test in two halves, for a listing of many names: the prefix of
// the temporary files of a target named `target_name` (its name, then
// ".tmp-"), made once, and whether `name` is that prefix and six ASCII
// letters or digits. An empty target name has no temporary files: its
// prefix is empty, and no name matches an empty prefix.
[[nodiscard]] std::filesystem::path::string_type temporary_name_prefix(
    std::basic_string_view<std::filesystem::path::value_type> target_name);
[[nodiscard]] bool is_temporary_name(std::basic_string_view<std::filesystem::path::value_type> prefix,
                                     std::basic_string_view<std::filesystem::path::value_type> name);

[[nodiscard]] inline std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target,
                                                                      std::string_view content) {
  return replace_file(target, std::as_bytes(std::span(content)));
}

[[nodiscard]] inline std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target,
                                                                      std::span<const std::uint8_t> content) {
  return replace_file(target, std::as_bytes(content));
}

}  // namespace kiln_credential
