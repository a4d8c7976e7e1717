#pragma once
// Replacing a file's whole content so that it is never seen empty or
// half-written: the store's way of writing `tokens.toml` and the fallback
// key file, both shared with the other kiln tools.
//
// The new content goes to a temporary file in the target's directory (so the
// rename stays on one file system), named `<target>.tmp-XXXXXX` and private
// to the user (mode 0600 on POSIX). It is written in full (short writes are
// continued, interrupted ones retried, a write that takes no bytes fails),
// flushed to disk and closed, then renamed over the target; on POSIX the
// directory is flushed last, so the rename itself survives a power cut. A
// crash, a kill or a full disk at any moment leaves either the old content or
// the new one. On any failure before the rename the temporary file is
// removed and the target is left exactly as it was.
//
//   if (auto replaced = replace_file(path, text); !replaced) {
//     // replaced.error().step says which step failed, .error the reason.
//   }
//
// What it does not do:
// - take a lock: callers hold the target's lock file around the call, which
//   also keeps two writers from racing for the rename;
// - keep the target's permissions or owner: the new file is private to the
//   user whatever the old one was;
// - follow a symbolic link at the target: the link itself is replaced;
// - clean up after a crash between creating and renaming the temporary file,
//   which can leave that file behind.
//
// replace_file_posix.cpp and replace_file_win.cpp implement it. Blocking.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "kiln_error_set/io_error.hpp"

namespace kiln_credential {

// The step of a replace that failed.
enum class ReplaceStep {
  // The temporary file could not be created; nothing was written anywhere.
  kCreateTemporary,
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

// Replaces the content of `target` with `content`, creating the file when it
// is missing (its directory must exist).
[[nodiscard]] std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target,
                                                               std::span<const std::byte> content);

[[nodiscard]] inline std::expected<void, ReplaceFailure> replace_file(
    const std::filesystem::path& target, std::string_view content) {
  return replace_file(target, std::as_bytes(std::span(content)));
}

[[nodiscard]] inline std::expected<void, ReplaceFailure> replace_file(
    const std::filesystem::path& target, std::span<const std::uint8_t> content) {
  return replace_file(target, std::as_bytes(content));
}

}  // namespace kiln_credential
