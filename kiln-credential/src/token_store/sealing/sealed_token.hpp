#pragma once
// Reading sealed token texts without opening them for their plain text: the
// counter a text carries in its prefix, and whether it opens under a key.
// The key phase uses both to see which key the stored tokens were sealed
// under and which counters they used. The layout is in sealing.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "kiln_credential/store_error.hpp"
#include "sealing/aead.hpp"

namespace kiln_credential {

// The counter in the prefix of `sealed_text`, read from its first eight
// Base64 characters; nothing when those are not Base64 or the text is too
// short to be a sealed token. Says nothing about whether the text opens.
[[nodiscard]] std::optional<std::uint32_t> sealed_token_counter(std::string_view sealed_text);

// True when `sealed_text` has the form of a sealed token: strict Base64 of
// at least the sealed overhead. Says nothing about the key it opens under.
[[nodiscard]] bool looks_sealed(std::string_view sealed_text);

// One key set up once, for trying many texts under it. Logs nothing: a text
// that does not open is an answer here, not a failure. Move-only.
class SealedTokenProbe {
 public:
  // Fails as sealing does when `key` is not a sealing key.
  [[nodiscard]] static std::expected<SealedTokenProbe, TokenStoreError> create(
      std::span<const std::uint8_t> key);

  // The counter of `sealed_text` when it opens under the key; nothing when
  // it does not (another key, a changed byte, not a sealed token).
  [[nodiscard]] std::optional<std::uint32_t> opens(std::string_view sealed_text);

 private:
  explicit SealedTokenProbe(AeadKey key) : key_(std::move(key)) {}
  AeadKey key_;
};

}  // namespace kiln_credential
