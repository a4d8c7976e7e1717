#pragma once
// Validation of UTF-8 text.

#include <string_view>

namespace kiln_base {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace kiln_base
