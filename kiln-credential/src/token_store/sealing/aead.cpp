// What both halves of aead.hpp share: the check of the key's length.

#include "sealing/aead.hpp"

#include <fmt/format.h>

namespace kiln_credential {

std::optional<kiln_error_set::StringError> wrong_key_length(std::span<const std::uint8_t> key_bytes) {
  if (key_bytes.size() == kSealingKeyLength) return std::nullopt;
  return kiln_error_set::StringError(
      fmt::format("AES-256-GCM needs a key of {} bytes, not {}", kSealingKeyLength, key_bytes.size()));
}

}  // namespace kiln_credential
