// UTF-8 validation, decoding and encoding, following the table of
// well-formed byte sequences: the lead byte fixes the length and the range
// of the first continuation byte, which is where overlong forms, surrogates
// and values above U+10FFFF are refused.

#include "kiln_base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kiln_base {
namespace {

// True when none of the eight bytes at `p` has its high bit set.
bool eight_ascii_bytes(const unsigned char* p) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080U) == 0;
}

// `decode_utf8` over [p, end), inlined into the validator's loop.
// REQUIRES: p < end.
inline Utf8Sequence decode_at(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char lead = *p;
  if (lead < 0x80) return {.scalar = lead, .length = 1, .well_formed = true};
  std::size_t length = 0;
  char32_t scalar = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    scalar = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    scalar = lead & 0x0FU;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    scalar = lead & 0x07U;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {.scalar = 0, .length = 1, .well_formed = false};
  }
  // Only the first continuation byte has a range of its own.
  const auto available = static_cast<std::size_t>(end - p);
  if (available < 2 || p[1] < low || p[1] > high) return {.scalar = 0, .length = 1, .well_formed = false};
  scalar = (scalar << 6) | (p[1] & 0x3FU);
  for (std::size_t i = 2; i < length; ++i) {
    if (i == available || (p[i] & 0xC0U) != 0x80) return {.scalar = 0, .length = i, .well_formed = false};
    scalar = (scalar << 6) | (p[i] & 0x3FU);
  }
  return {.scalar = scalar, .length = length, .well_formed = true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    // Text is mostly ASCII (a whole tokens.toml is): step over it a word at
    // a time.
    if (end - p >= 8 && eight_ascii_bytes(p)) {
      p += 8;
      continue;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Utf8Sequence sequence = decode_at(p, end);
    if (!sequence.well_formed) return false;
    p += sequence.length;
  }
  return true;
}

Utf8Sequence decode_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return decode_at(p, p + bytes.size());
}

// A lead byte carrying the top bits, then six bits in each continuation byte.
void append_utf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
    return;
  }
  const int continuations = scalar < 0x800 ? 1 : scalar < 0x10000 ? 2 : 3;
  constexpr char32_t kLeadBits[] = {0x00, 0xC0, 0xE0, 0xF0};
  out += static_cast<char>(kLeadBits[continuations] | (scalar >> (6 * continuations)));
  for (int shift = 6 * (continuations - 1); shift >= 0; shift -= 6) {
    out += static_cast<char>(0x80 | ((scalar >> shift) & 0x3F));
  }
}

}  // namespace kiln_base
