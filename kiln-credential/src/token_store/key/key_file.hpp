#pragma once
// Reading the fallback key file, the platform's way, with the checks that
// make a key found there one this user can trust: a private regular file of
// the user's own. key_file_posix.cpp and key_file_win.cpp implement it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kiln_credential/wipe.hpp"
#include "kiln_error_set/error.hpp"

namespace kiln_credential {

// Why a fallback key file is not used.
enum class KeyFileProblem {
  // A link (POSIX: a symbolic link, followed or not; Windows: any reparse
  // point), or a file with more than one name: a seed advances the counter
  // under its own name, and another name would keep handing out the old one.
  kLinked,
  // Someone else may know or change the key: see `read_key_file`.
  kForeign,
  // Not a key file at all, or not readable: a FIFO, a directory, a file far
  // larger than a record, a read that fails.
  kDamaged,
};

struct KeyFileRefusal {
  KeyFileProblem problem;
  kiln_error_set::StringError error;  // names the file, says what is wrong and how to mend it
};

// The bytes of the fallback key file at `path`, or nothing when nothing is
// there at all. A final link is never followed and never read through. Never
// blocks on what it opens. Refuses, naming the file and saying what is wrong
// with it and how to mend it, when something is there that is a link or has
// more than one name, cannot be examined or read, is not a regular file, or
// could be known to someone else:
// - POSIX: any group or other permission bit, or an owner that is neither
//   the effective user nor the owner of the file's directory (so that root
//   may seed into a user's store);
// - Windows: an owner that is neither the process's user, nor its default
//   owner for new objects, nor the owner of the file's directory.
// The length is not checked here.
[[nodiscard]] std::expected<std::optional<SecretBuffer>, KeyFileRefusal> read_key_file(
    const std::filesystem::path& path);

// What both platforms share: the message form and the bounded buffer the
// bytes are read into.

// "<path>": <what>
[[nodiscard]] kiln_error_set::StringError key_file_problem(const std::filesystem::path& path,
                                                           std::string_view what);

// The refusal of a key file that is a link (`what` says which kind, "a
// symbolic link to ..." or "a link (a reparse point)"), or that has `names`
// names (hard links), with how to mend it.
[[nodiscard]] KeyFileRefusal linked_key_file(const std::filesystem::path& path, std::string_view what);
[[nodiscard]] KeyFileRefusal key_file_with_names(const std::filesystem::path& path, std::uint64_t names);

// The bytes of a key file as they are read in pieces, in one secret buffer
// of the bound's size made once, so that growing never leaves a copy of key
// bytes behind in freed memory; more than any record's size is refused.
class KeyFileBytes {
 public:
  // Fails for a file far larger than a key record, before anything is read.
  [[nodiscard]] static std::expected<KeyFileBytes, kiln_error_set::StringError> for_size(
      const std::filesystem::path& path, std::uint64_t reported_size);

  // Appends one piece; fails (the file grew while it was read) past the
  // bound.
  [[nodiscard]] std::expected<void, kiln_error_set::StringError> append(const std::filesystem::path& path,
                                                                        std::span<const std::uint8_t> piece);

  // What was read, in a buffer of its own size.
  [[nodiscard]] SecretBuffer take() && { return SecretBuffer::copy_of(buffer_.bytes().first(length_)); }

 private:
  KeyFileBytes();
  SecretBuffer buffer_;
  std::size_t length_ = 0;
};

}  // namespace kiln_credential
