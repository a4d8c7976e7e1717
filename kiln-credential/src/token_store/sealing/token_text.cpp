// Opening a sealed token to its plain text.

#include "kiln_credential/token_text.hpp"

#include <algorithm>

#include "kiln_credential/sealing.hpp"
#include "kiln_credential/wipe.hpp"
#include "kiln_error_set/error.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "common/store_log.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

constexpr std::size_t kZeroPadding = 16;

}  // namespace

TokenText TokenText::copy_of(std::string_view text) {
  return TokenText(
      SecretBuffer::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

std::expected<TokenText, TokenStoreError> open_token_text(std::span<const std::uint8_t> key,
                                                          std::string_view sealed_text) {
  auto opened = open_user_token(key, sealed_text);
  if (!opened) return pass_up(opened);
  const SecretBuffer& plain = opened->plaintext;
  // Sealing puts 16 zero bytes after every token; anything else was never
  // sealed by a kiln tool, whatever the tag says.
  if (plain.size() < kZeroPadding ||
      !std::all_of(plain.end() - kZeroPadding, plain.end(), [](std::uint8_t b) { return b == 0; })) {
    store_log(kLevelFailure, "Failed to open user token: the sealed padding is not zero");
    return std::unexpected(TokenStoreError::wrap(
        kiln_error_set::StringError("the sealed padding is not zero"), "Failed to open user token"));
  }
  return TokenText::copy_of(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size() - kZeroPadding));
}

}  // namespace kiln_credential
