// Base64 encoding and strict decoding. Written here rather than taken from
// the platform's crypto library so that every platform shares one encoder
// with no line breaks and one decoder with the same strictness.

#include "kiln_credential/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace kiln_credential {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotInAlphabet = 0xff;

constexpr std::array<std::uint8_t, 256> make_decoding_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecodingTable = make_decoding_table();

kiln_error_set::StringError decoding_error(std::string_view what, std::size_t offset) {
  return kiln_error_set::StringError(fmt::format("{} at offset {}", what, offset));
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text += kAlphabet[(group >> 18) & 0x3f];
    text += kAlphabet[(group >> 12) & 0x3f];
    text += kAlphabet[(group >> 6) & 0x3f];
    text += kAlphabet[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return text;
  std::uint32_t group = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
  text += kAlphabet[(group >> 18) & 0x3f];
  text += kAlphabet[(group >> 12) & 0x3f];
  text += rest == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=';
  text += '=';
  return text;
}

std::expected<std::vector<std::uint8_t>, kiln_error_set::StringError> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(kiln_error_set::StringError(
        fmt::format("Base64 text of {} characters is not a multiple of four long", text.size())));
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.ends_with("==") ? 2 : 1;

  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  const std::size_t data_length = text.size() - padding;
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    const std::uint8_t value = kDecodingTable[static_cast<unsigned char>(text[i])];
    if (value == kNotInAlphabet) {
      return std::unexpected(decoding_error(
          text[i] == '=' ? "Base64 padding before the end" : "character outside the Base64 alphabet", i));
    }
    group = (group << 6) | value;
    if (i % 4 == 3) {
      bytes.push_back(static_cast<std::uint8_t>(group >> 16));
      bytes.push_back(static_cast<std::uint8_t>(group >> 8));
      bytes.push_back(static_cast<std::uint8_t>(group));
      group = 0;
    }
  }
  // One "=" leaves three characters (18 bits) for two bytes, two leave two
  // characters (12 bits) for one byte; the bits left over must be zero, or
  // two different texts would decode to the same bytes.
  if (padding == 1) {
    if ((group & 0x3) != 0)
      return std::unexpected(decoding_error("non-zero unused Base64 bits", data_length - 1));
    bytes.push_back(static_cast<std::uint8_t>(group >> 10));
    bytes.push_back(static_cast<std::uint8_t>(group >> 2));
  } else if (padding == 2) {
    if ((group & 0xf) != 0)
      return std::unexpected(decoding_error("non-zero unused Base64 bits", data_length - 1));
    bytes.push_back(static_cast<std::uint8_t>(group >> 4));
  }
  return bytes;
}

bool decode_base64_prefix(std::string_view text, std::span<std::uint8_t> out) noexcept {
  if (text.size() / 4 < out.size() / 3) return false;
  // Every value in the alphabet is below 64 and kNotInAlphabet is not, so
  // one test at the end finds a character outside it.
  std::uint8_t seen = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < out.size(); at += 3, in += 4) {
    const std::uint8_t a = kDecodingTable[in[0]];
    const std::uint8_t b = kDecodingTable[in[1]];
    const std::uint8_t c = kDecodingTable[in[2]];
    const std::uint8_t d = kDecodingTable[in[3]];
    seen |= a | b | c | d;
    const std::uint32_t group =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out[at] = static_cast<std::uint8_t>(group >> 16);
    out[at + 1] = static_cast<std::uint8_t>(group >> 8);
    out[at + 2] = static_cast<std::uint8_t>(group);
  }
  return seen < 64;
}

}  // namespace kiln_credential
