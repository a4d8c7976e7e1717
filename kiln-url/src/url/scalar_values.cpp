// UTF-8 repair for the parser's input and for percent-decoded hosts. Where
// one replacement character ends and the next byte is read afresh is
// `kiln_base::decode_utf8`'s maximal ill-formed prefix, the rule every
// browser's decoder follows, so the same bytes give the same URL here as
// there.

#include "url/scalar_values.hpp"

#include "kiln_base/utf8.hpp"

#include <cstddef>

namespace kiln_url::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string replace_ill_formed_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t at = 0;
  while (at < bytes.size()) {
    // ASCII, most of any URL, is copied here rather than decoded.
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      out += bytes[at++];
      continue;
    }
    const kiln_base::Utf8Sequence sequence = kiln_base::decode_utf8(bytes.substr(at));
    if (sequence.well_formed) {
      out.append(bytes.substr(at, sequence.length));
    } else {
      out.append(kReplacement);
    }
    at += sequence.length;
  }
  return out;
}

}  // namespace kiln_url::detail
