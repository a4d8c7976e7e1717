#pragma once
// Percent-encoding and -decoding of URL components, with the byte sets that
// say which bytes each component encodes.

#include <string>
#include <string_view>

namespace kiln_url::detail {

// The sets of bytes that are percent-encoded, each one a superset of the C0
// control set (C0 controls, DEL and every non-ASCII byte).
//   kFragment:     C0 control set and space " < > `
//   kQuery:        C0 control set and space " # < >
//   kSpecialQuery: kQuery and ' (queries of http, https, ws, wss, ftp, file)
//   kPath:         kQuery and ? ^ ` { }
//   kUserinfo:     kPath and / : ; = @ [ \ ] |
enum class EncodeSet : unsigned char {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
};

// True when `byte` is in `set`, i.e. would be written as "%XX".
[[nodiscard]] bool is_in_encode_set(unsigned char byte, EncodeSet set) noexcept;

// Appends `byte`, as "%XX" (upper-case hex) when it is in `set`.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);

// Appends every byte of `bytes` the same way. Because every non-ASCII byte is
// in every set, encoding UTF-8 text byte by byte equals encoding it code
// point by code point.
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set);

// Replaces each "%XX" (XX two hex digits of either case) by the byte it
// names; a "%" not followed by two hex digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view input);

}  // namespace kiln_url::detail
