#pragma once
// ASCII character classes and case folding, as the URL Standard defines them
// (never the C library's, which follow the locale).

namespace kiln_url::detail {

[[nodiscard]] constexpr bool is_ascii_digit(int c) noexcept { return c >= '0' && c <= '9'; }

[[nodiscard]] constexpr bool is_ascii_alpha(int c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

[[nodiscard]] constexpr bool is_ascii_hex_digit(int c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `c` with A-Z mapped to a-z; every other value unchanged.
[[nodiscard]] constexpr char ascii_lower(int c) noexcept {
  return static_cast<char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
}

}  // namespace kiln_url::detail
