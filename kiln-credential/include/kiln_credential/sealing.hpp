#pragma once
// Token sealing: how a token is kept in the token map file.
//
// A token is never stored as it is. It is encrypted and authenticated with
// AES-256-GCM under the store's 32-byte key, with a nonce made from the key
// record's counter, and stored as Base64 text. The sealed bytes of a token of
// n bytes are n + 36 bytes long:
//
//   offset 0       4 bytes   the counter c, little-endian
//   offset 4       n + 16    the ciphertext of the token's bytes followed by
//                            16 zero bytes
//   offset n + 20  16 bytes  the GCM tag
//
// The nonce is 8 zero bytes followed by c big-endian; the associated data is
// empty. The text is the padded standard Base64 of the sealed bytes on one
// line, 4 * ceil((n + 36) / 3) characters. Other kiln tools read this layout,
// so every byte of it is fixed.
//
// A nonce must never repeat under one key. That is the caller's part: the
// key phase of a seed saves the key record with counter c + 1 in every home
// that holds the key before sealing with c, and never hands out the same c
// twice.
//
//   auto text = seal_user_token(key, counter, token);   // "AQAAA..." for c = 1
//
// Both operations run on the calling thread, take no lock and keep no state.
// On Linux they use Nettle's AES-GCM, on Windows CNG.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln_credential/store_error.hpp"
#include "kiln_credential/wipe.hpp"

namespace kiln_credential {

// The key length the sealing accepts, and what sealing adds to a token:
// the 4-byte counter prefix, the 16 zero bytes and the 16-byte tag.
inline constexpr std::size_t kSealingKeyLength = 32;
inline constexpr std::size_t kSealedOverhead = 36;

// Seals the bytes of `token` (as given: no terminator, no trimming) under
// `key` with the nonce counter `counter` and returns the sealed token text.
//
// Fails with an `Internal` error, logged at level 4 first:
// - "Failed to create unbound key: ..." when `key` is not 32 bytes long or
//   the cipher cannot set it up;
// - "Failed to encrypt user token: ..." when the cipher refuses to seal (a
//   token beyond what GCM allows under one nonce).
// Neither the key nor the token appears in the error or the log record. The
// copy of the token made for encrypting in place is wiped before returning;
// the caller's key bytes are the caller's to wipe.
[[nodiscard]] std::expected<std::string, TokenStoreError> seal_user_token(std::span<const std::uint8_t> key,
                                                                          std::uint32_t counter,
                                                                          std::string_view token);

// What opening a sealed token text gives back.
// Move-only; the plaintext is wiped when the value is destroyed. Readers
// that want the token itself use `open_token_text` (token_text.hpp).
struct OpenedToken {
  // The counter from the prefix, which made the nonce.
  std::uint32_t counter = 0;
  // Everything that was sealed: the token's bytes followed by the 16 zero
  // bytes.
  SecretBuffer plaintext;
};

// Opens `sealed_text` under `key`, as a reader of the token map file does:
// decodes the Base64, reads the counter from the first 4 bytes, makes the
// nonce from it, and decrypts and checks the rest as ciphertext and tag. This
// program only seals; the opening is here for tests and for other tools.
//
// Fails with an `Internal` error, logged at level 4 first:
// "Failed to create unbound key: ..." as for sealing; "Failed to decode
// sealed token: ..." when the text is not strict Base64 or holds fewer than
// 36 bytes; "Failed to open user token: ..." when the tag does not match
// (another key, or any changed byte of prefix, ciphertext or tag).
[[nodiscard]] std::expected<OpenedToken, TokenStoreError> open_user_token(std::span<const std::uint8_t> key,
                                                                          std::string_view sealed_text);

}  // namespace kiln_credential
