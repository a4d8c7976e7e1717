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

kiln_error_set::StringError key_file_problem(const std::filesystem::path& path, std::string_view what) {
  return kiln_error_set::StringError(fmt::format("\"{}\": {}", path.string(), what));
}

std::expected<KeyFileBytes, kiln_error_set::StringError> KeyFileBytes::for_size(
    const std::filesystem::path& path, std::uint64_t reported_size) {
  if (reported_size > kMaxKeyFileSize) {
    return std::unexpected(key_file_problem(
        path, fmt::format("holds {} bytes, far more than a key record; move it away", reported_size)));
  }
  return KeyFileBytes();
}

KeyFileBytes::KeyFileBytes() : buffer_(kMaxKeyFileSize) {}

std::expected<void, kiln_error_set::StringError> KeyFileBytes::append(
    const std::filesystem::path& path, std::span<const std::uint8_t> piece) {
  if (length_ + piece.size() > kMaxKeyFileSize) {
    return std::unexpected(key_file_problem(path, "grew while it was read; try again"));
  }
  std::copy(piece.begin(), piece.end(), buffer_.data() + length_);
  length_ += piece.size();
  return {};
}

}  // namespace kiln_credential
