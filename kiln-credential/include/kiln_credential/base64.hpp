#pragma once
// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "="
// padding, on one line: the text form of a sealed token.
//
//   std::string text = encode_base64(bytes);         // "Zm9vYg=="
//   auto decoded = decode_base64(text);               // the bytes again
//
// Decoding is strict, so that every sealed token has exactly one text form:
// it accepts only what `encode_base64` produces.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiln_error_set/error.hpp"

namespace kiln_credential {

// The padded Base64 text of `bytes`: 4 * ceil(size / 3) characters, no line
// breaks. Never fails.
[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);

// The bytes that `text` encodes. Fails, saying where, on a length that is not
// a multiple of four, a character outside the alphabet (whitespace and line
// breaks included), padding anywhere but in the last one or two places, and
// unused bits of the last character that are not zero.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, kiln_error_set::StringError> decode_base64(
    std::string_view text);

// Decodes the first `out.size() / 3 * 4` characters of `text` into `out`,
// for the start of a long text without decoding all of it or allocating.
// False when `text` is shorter or one of those characters is outside the
// alphabet, "=" included. REQUIRES: `out.size()` is a multiple of three.
[[nodiscard]] bool decode_base64_prefix(std::string_view text, std::span<std::uint8_t> out) noexcept;

}  // namespace kiln_credential
