#pragma once
// Windows only: conversion between the UTF-8 text of the kiln interfaces and
// the UTF-16 text of the Win32 wide-character calls, built on the decoder
// and encoder of utf8.hpp. Only `_win` files include it.
//
// Windows hands out wide text that need not be valid UTF-16 (file names,
// environment values and arguments may hold unpaired surrogates). Such text
// is not Unicode: `utf8_from_wide` reports it as nothing, and callers decide
// what that means (an environment value reads as unset, an argument stops
// the process).

#include "kiln_base/utf8.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiln_base {

static_assert(sizeof(wchar_t) == 2, "Windows wide characters are UTF-16 code units");

// `wide` as UTF-8, or nothing when it holds an unpaired surrogate.
[[nodiscard]] inline std::optional<std::string> utf8_from_wide(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t code = static_cast<std::uint16_t>(wide[i]);
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 >= wide.size()) return std::nullopt;
      const char32_t low = static_cast<std::uint16_t>(wide[i + 1]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, code);
  }
  return out;
}

namespace wide_text_detail {

inline void append_utf16(std::wstring& out, char32_t code) {
  if (code < 0x10000) {
    out += static_cast<wchar_t>(code);
    return;
  }
  code -= 0x10000;
  out += static_cast<wchar_t>(0xD800 + (code >> 10));
  out += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
}

}  // namespace wide_text_detail

// `text` as UTF-16, or nothing when it is not well-formed UTF-8.
[[nodiscard]] inline std::optional<std::wstring> wide_from_utf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence sequence = decode_utf8(text.substr(i));
    if (!sequence.well_formed) return std::nullopt;
    wide_text_detail::append_utf16(out, sequence.scalar);
    i += sequence.length;
  }
  return out;
}

// `bytes` as wide text, always: well-formed UTF-8 converts as usual, and each
// byte that is not part of a well-formed sequence becomes the unpaired
// surrogate U+DC00 plus the byte's value. Bytes that are not UTF-8 thus stay
// not Unicode on Windows too, which is how a value that is invalid on POSIX
// is carried over (the same convention as Python's "surrogateescape").
[[nodiscard]] inline std::wstring wide_from_bytes(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence sequence = decode_utf8(bytes.substr(i));
    if (!sequence.well_formed) {
      // Byte by byte, not the whole ill-formed prefix: every byte keeps its
      // own escape, so the original bytes can be read back.
      out += static_cast<wchar_t>(0xDC00 + static_cast<std::uint8_t>(bytes[i]));
      ++i;
      continue;
    }
    wide_text_detail::append_utf16(out, sequence.scalar);
    i += sequence.length;
  }
  return out;
}

}  // namespace kiln_base
