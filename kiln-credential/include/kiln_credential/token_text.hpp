#pragma once
// A token opened to its plain text, for the tools that read the store.
//
//   auto text = open_token_text(key, identity_token.token);
//   if (text) use(text->view());      // the token as it was seeded
//
// Runs on the calling thread, takes no lock and keeps no state.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "kiln_credential/store_error.hpp"
#include "kiln_credential/wipe.hpp"

namespace kiln_credential {

// A plain token: move-only, and its bytes are wiped when it is destroyed.
class TokenText {
 public:
  // The token's bytes, exactly as they were seeded.
  [[nodiscard]] std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

  // A token holding `text` (copied). For readers that build one themselves.
  [[nodiscard]] static TokenText copy_of(std::string_view text);

 private:
  explicit TokenText(SecretBuffer bytes) : bytes_(std::move(bytes)) {}

  SecretBuffer bytes_;
};

// Opens `sealed_text` under `key` (see sealing.hpp for the layout) and
// returns the token without the 16 zero bytes sealed after it. Fails as
// `open_user_token` does, and with "Failed to open user token: ..." when
// those 16 bytes are not all zero (a text that was never a sealed token).
[[nodiscard]] std::expected<TokenText, TokenStoreError> open_token_text(std::span<const std::uint8_t> key,
                                                                        std::string_view sealed_text);

}  // namespace kiln_credential
