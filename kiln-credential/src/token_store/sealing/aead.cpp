// What both halves of aead.hpp share: the check of the key's length before
// the platform's library sees the key.

#include "sealing/aead.hpp"

#include <fmt/format.h>

namespace kiln_credential {

std::expected<AeadKey, kiln_error_set::StringError> AeadKey::create(std::span<const std::uint8_t> key_bytes) {
  // Nettle reads exactly 32 bytes from the pointer it is given, so a short
  // key would be a read past its end; CNG would make an AES-128 or AES-192
  // key from 16 or 24 bytes. Only an AES-256 key is wanted.
  if (key_bytes.size() != kSealingKeyLength) {
    return std::unexpected(kiln_error_set::StringError(
        fmt::format("AES-256-GCM needs a key of {} bytes, not {}", kSealingKeyLength, key_bytes.size())));
  }
  return set_up(key_bytes);
}

}  // namespace kiln_credential
