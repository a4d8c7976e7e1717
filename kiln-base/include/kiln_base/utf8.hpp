#pragma once
// UTF-8 text: validation of whole strings, decoding one sequence at a time,
// and encoding one scalar value. These are the kiln libraries' only UTF-8
// decoder and encoder (kiln-base/src/text/utf8.cpp); the UTF-16 conversions
// of the Windows build, the URL parser's repair of ill-formed input and the
// token map's escapes are built on them.
//
//   for (std::string_view rest = bytes; !rest.empty();) {
//     const kiln_base::Utf8Sequence sequence = kiln_base::decode_utf8(rest);
//     if (!sequence.well_formed) ...;  // `sequence.length` bytes to skip
//     rest.remove_prefix(sequence.length);
//   }

#include <cstddef>
#include <string>
#include <string_view>

namespace kiln_base {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// What `decode_utf8` read at the front of some bytes.
struct Utf8Sequence {
  // The scalar value, when the sequence is well-formed; 0 otherwise.
  char32_t scalar = 0;
  // The bytes read, at least 1. For an ill-formed sequence this is its
  // maximal ill-formed prefix: a lead byte that cannot start a sequence
  // alone, otherwise the lead byte and the continuation bytes that fit it,
  // up to the first byte that does not or the end of the input. That byte
  // is not part of it: it starts the next sequence. This is how browsers
  // split ill-formed text into replacement characters.
  std::size_t length = 0;
  bool well_formed = false;
};

// Decodes the UTF-8 sequence at the front of `bytes`. Overlong forms,
// surrogates, values above U+10FFFF and truncated sequences are ill-formed.
// REQUIRES: `bytes` is not empty.
[[nodiscard]] Utf8Sequence decode_utf8(std::string_view bytes) noexcept;

// Appends `scalar` to `out` in UTF-8, in the shortest form (one to four
// bytes). REQUIRES: `scalar` is a scalar value: at most U+10FFFF and not a
// surrogate (U+D800 to U+DFFF).
void append_utf8(std::string& out, char32_t scalar);

}  // namespace kiln_base
