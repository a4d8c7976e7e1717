// The byte sets of each URL component and the percent-encoding and
// -decoding built on them.

#include "url/percent_encoding.hpp"

#include <array>
#include <cstdint>

#include "url/ascii.hpp"

namespace kiln_url::detail {
namespace {

// One bit per set for each ASCII byte; non-ASCII bytes are in every set and
// are handled before the table is consulted.
constexpr std::uint8_t bit(EncodeSet set) {
  // The enumerator's value is the shift, so kPath (4) gives 16. The result has eight bits, so a
  // ninth set would be cut to 0 and match nothing.
  return static_cast<std::uint8_t>(1U << static_cast<unsigned>(set));
}

constexpr std::array<std::uint8_t, 128> make_encode_table() {
  std::array<std::uint8_t, 128> table{};
  const auto add = [&table](std::string_view bytes, std::uint8_t bits) {
    for (const char c : bytes) {
      table[static_cast<unsigned char>(c)] |= bits;
    }
  };
  const std::uint8_t all = bit(EncodeSet::kC0Control) | bit(EncodeSet::kFragment) | bit(EncodeSet::kQuery) |
                           bit(EncodeSet::kSpecialQuery) | bit(EncodeSet::kPath) | bit(EncodeSet::kUserinfo);
  for (unsigned c = 0; c < 0x20; ++c) {
    table[c] |= all;
  }
  table[0x7F] |= all;

  // The sets do not form one chain: "`" is in the fragment set but not the query sets, and "#" the
  // other way round, so kFragment is added separately.
  const std::uint8_t query_family = bit(EncodeSet::kQuery) | bit(EncodeSet::kSpecialQuery) |
                                    bit(EncodeSet::kPath) | bit(EncodeSet::kUserinfo);
  const std::uint8_t path_family = bit(EncodeSet::kPath) | bit(EncodeSet::kUserinfo);
  add(" \"<>", bit(EncodeSet::kFragment) | query_family);
  add("`", bit(EncodeSet::kFragment) | path_family);
  add("#", query_family);
  add("'", bit(EncodeSet::kSpecialQuery));
  add("?^{}", path_family);
  add("/:;=@[\\]|", bit(EncodeSet::kUserinfo));
  return table;
}

constexpr std::array<std::uint8_t, 128> kEncodeTable = make_encode_table();

// Expects a hex digit already checked by the caller; any other character falls through to the last
// line and gives a meaningless number.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return c - 'A' + 10;
}

}  // namespace

bool is_in_encode_set(unsigned char byte, EncodeSet set) noexcept {
  // Must come before the lookup, since the table has only 128 entries.
  if (byte >= 0x80) {
    return true;
  }
  return (kEncodeTable[byte] & bit(set)) != 0;
}

// "%" is in no set, so escapes already in the text pass through: "%20" stays "%20" and does not
// become "%2520".
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  if (!is_in_encode_set(byte, set)) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (const char c : bytes) {
    append_percent_encoded(out, static_cast<unsigned char>(c), set);
  }
}

std::string percent_decode(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both digits must lie inside the input, so a final "%4" is copied as it stands.
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      // "%2f" gives 2 * 16 + 15 = 47, the byte "/".
      output.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      // Decoded bytes are not scanned again: "%2541" becomes "%41", not "A".
      i += 2;
      continue;
    }
    output.push_back(input[i]);
  }
  return output;
}

}  // namespace kiln_url::detail
