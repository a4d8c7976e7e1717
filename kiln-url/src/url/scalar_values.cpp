// UTF-8 repair for the parser's input and for percent-decoded hosts. The rules for where one replacement character ends and the next
// byte is read afresh follow the decoder every browser uses, so the same
// bytes give the same URL here as there.

#include "url/scalar_values.hpp"

#include <cstddef>

namespace kiln_url::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence starting at `at`, or 0 when the
// bytes there are ill-formed. `consumed` receives how many bytes make up the
// maximal ill-formed prefix in that case (at least 1).
std::size_t well_formed_length(std::string_view bytes, std::size_t at, std::size_t& consumed) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  consumed = 1;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t needed = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) {
      lower = 0xA0;
    } else if (lead == 0xED) {
      upper = 0x9F;  // the surrogates D800-DFFF are not scalar values
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) {
      lower = 0x90;
    } else if (lead == 0xF4) {
      upper = 0x8F;
    }
  } else {
    return 0;
  }
  for (std::size_t seen = 1; seen <= needed; ++seen) {
    if (at + seen >= bytes.size()) {
      consumed = seen;
      return 0;
    }
    const unsigned char next = byte(at + seen);
    if (next < lower || next > upper) {
      // The offending byte is not part of the replaced prefix: it starts
      // the next read.
      consumed = seen;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return needed + 1;
}

}  // namespace

std::string replace_ill_formed_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t length = well_formed_length(bytes, at, consumed);
    if (length == 0) {
      out.append(kReplacement);
      at += consumed;
      continue;
    }
    out.append(bytes.substr(at, length));
    at += length;
  }
  return out;
}

}  // namespace kiln_url::detail
