#pragma once
// Windows only: conversion between the UTF-8 text of the kiln interfaces and
// the UTF-16 text of the Win32 wide-character calls. Only `_win` files
// include it.
//
// Windows hands out wide text that need not be valid UTF-16 (file names,
// environment values and arguments may hold unpaired surrogates). Such text
// is not Unicode: `utf8_from_wide` reports it as nothing, and callers decide
// what that means (an environment value reads as unset, an argument stops
// the process).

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
    std::uint32_t code = static_cast<std::uint16_t>(wide[i]);
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 >= wide.size()) return std::nullopt;
      const std::uint32_t low = static_cast<std::uint16_t>(wide[i + 1]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return std::nullopt;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

namespace wide_text_detail {

// Decodes one well-formed UTF-8 sequence at `text[i]`; the number of bytes
// taken, or 0 when the bytes there are not well-formed UTF-8 (overlong
// forms, surrogates, values above U+10FFFF and truncated sequences included).
inline std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& code) {
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t next = byte(i + k);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

inline void append_utf16(std::wstring& out, std::uint32_t code) {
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
    std::uint32_t code = 0;
    const std::size_t taken = wide_text_detail::decode_utf8(text, i, code);
    if (taken == 0) return std::nullopt;
    wide_text_detail::append_utf16(out, code);
    i += taken;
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
    std::uint32_t code = 0;
    const std::size_t taken = wide_text_detail::decode_utf8(bytes, i, code);
    if (taken == 0) {
      out += static_cast<wchar_t>(0xDC00 + static_cast<std::uint8_t>(bytes[i]));
      ++i;
      continue;
    }
    wide_text_detail::append_utf16(out, code);
    i += taken;
  }
  return out;
}

}  // namespace kiln_base
