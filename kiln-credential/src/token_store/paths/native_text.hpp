#pragma once
// A path as the platform's own text. The store's paths are joined as text
// and made into a std::filesystem::path once, because a path takes itself
// apart into components, a block of the heap, each time one is made.

#include <filesystem>

namespace kiln_credential {

using NativeText = std::filesystem::path::string_type;

// "/" on every platform, and the platform's own separator ("\" on Windows).
inline bool is_separator(NativeText::value_type c) {
  return c == '/' || c == std::filesystem::path::preferred_separator;
}

// Ends `text` in a separator, unless it ends in one already.
inline void end_in_separator(NativeText& text) {
  if (text.empty() || !is_separator(text.back())) text += std::filesystem::path::preferred_separator;
}

}  // namespace kiln_credential
