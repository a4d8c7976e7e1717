// The parts of reading the fallback key file that both platforms share.

#include "key/key_file.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kiln_credential/wipe.hpp"

namespace kiln_credential {
namespace {

// A key record is 36 bytes; anything past this is not one by far.
constexpr std::uint64_t kMaxKeyFileSize = 4096;

}  // namespace

// `what` is the clause after the colon; the quoted path is put in front here, so callers must not
// name the file again at its start.
kiln_error_set::StringError key_file_problem(const std::filesystem::path& path, std::string_view what) {
  return kiln_error_set::StringError(fmt::format("\"{}\": {}", path.string(), what));
}

// `what` is set right after "is", so it has to be a noun phrase: "a link (a reparse point)" reads
// as "is a link (a reparse point); a key file is never used...".
KeyFileRefusal linked_key_file(const std::filesystem::path& path, std::string_view what) {
  return {KeyFileProblem::kLinked,
          key_file_problem(path,
                           fmt::format("is {}; a key file is never used through a link, since two stores "
                                       "sharing one key file each advance their own counter and would seal "
                                       "under the same nonce. Move the link away; or, if this store's tokens "
                                       "were sealed under that key, replace the link with a private copy and "
                                       "stop seeding into the store the key came from",
                                       what))};
}

// The advised copy is a new file with a single name, and moving it over `path` detaches this name
// from the shared one; -p keeps the mode, which the POSIX reader checks.
KeyFileRefusal key_file_with_names(const std::filesystem::path& path, std::uint64_t names) {
  return {KeyFileProblem::kLinked,
          key_file_problem(
              path, fmt::format("has {} names (hard links); a key file is never used while another "
                                "name can hand out its counter values again. Move it away; or, if "
                                "this store's tokens were sealed under that key, replace it with a "
                                "private copy (cp -p \"{}\" \"{}.copy\", then mv the copy over it) and "
                                "stop seeding through the other name",
                                names, path.string(), path.string()))};
}

// The reported size only allows an early refusal: 4096 passes, 4097 does not. It is not kept,
// since the file may still grow, so `append` checks the bound again.
std::expected<KeyFileBytes, kiln_error_set::StringError> KeyFileBytes::for_size(
    const std::filesystem::path& path, std::uint64_t reported_size) {
  if (reported_size > kMaxKeyFileSize) {
    return std::unexpected(key_file_problem(
        path, fmt::format("holds {} bytes, far more than a key record; move it away", reported_size)));
  }
  return KeyFileBytes();
}

// The buffer has its full size from the start, so `length_`, not the buffer's size, tells how much
// was read.
KeyFileBytes::KeyFileBytes() : buffer_(kMaxKeyFileSize) {}

std::expected<void, kiln_error_set::StringError> KeyFileBytes::append(const std::filesystem::path& path,
                                                                      std::span<const std::uint8_t> piece) {
  // Checked before copying, so a refused piece leaves buffer and length unchanged. With 256-byte
  // pieces, the sixteenth fills the buffer exactly (3840 + 256 = 4096) and one more byte is
  // refused.
  if (length_ + piece.size() > kMaxKeyFileSize) {
    return std::unexpected(key_file_problem(path, "grew while it was read; try again"));
  }
  std::copy(piece.begin(), piece.end(), buffer_.data() + length_);
  length_ += piece.size();
  return {};
}

}  // namespace kiln_credential
