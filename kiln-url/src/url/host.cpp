// The host parser and serialiser: IPv6 literals, IPv4 addresses in every
// form browsers accept (decimal, octal, hexadecimal, one to four parts),
// domains through domain_to_ascii, and opaque hosts of non-special schemes.
// The four kinds share the forbidden code points and the number parsing, so
// they stay in one file (a little over 400 lines).

#include "url/host.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kiln_base/utf8.hpp"
#include "url/ascii.hpp"
#include "url/idna.hpp"
#include "url/percent_encoding.hpp"
#include "url/scalar_values.hpp"

namespace kiln_url::detail {
namespace {

// Characters that can never appear in a host of any kind.
constexpr bool is_forbidden_host_code_point(unsigned char c) noexcept {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// A domain may in addition hold no control character and no "%", which
// would otherwise survive into DNS names and file paths.
constexpr bool is_forbidden_domain_code_point(unsigned char c) noexcept {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  // One allocation of the final size, not one for each doubling.
  parts.reserve(static_cast<std::size_t>(std::count(input.begin(), input.end(), '.')) + 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// Parses one part of an IPv4 address: decimal, "0x"/"0X" hexadecimal or
// "0"-prefixed octal, where "0x" alone means zero. Values that do not fit
// any address are clamped, since the caller rejects them either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) {
    return std::nullopt;
  }
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : input) {
    unsigned digit = 0;
    if (is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kClamp) {
      value = kClamp;
    }
  }
  return value;
}

// True when the last label (ignoring one trailing empty label) is a number
// in any IPv4 notation, which makes the whole host an IPv4 address or an
// error: "example.1" is not a domain.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) {
      return false;
    }
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> numbers;
  numbers.reserve(parts.size());
  for (const std::string_view part : parts) {
    const std::optional<std::uint64_t> number = parse_ipv4_number(part);
    if (!number) {
      return std::nullopt;
    }
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return std::nullopt;
    }
  }
  // The last part fills every byte the earlier parts left: "1.65536" is
  // 1.1.0.0, and "1.2.3.256" does not fit.
  const std::size_t last_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << last_bits)) {
    return std::nullopt;
  }
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string output;
  for (int shift = 24; shift >= 0; shift -= 8) {
    output += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) {
      output.push_back('.');
    }
  }
  return output;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

int hex_digit_value(int c) noexcept {
  if (is_ascii_digit(c)) {
    return c - '0';
  }
  return ascii_lower(static_cast<char>(c)) - 'a' + 10;
}

// Parses the text between the brackets: up to eight groups of up to four
// hex digits, one "::" standing for a run of zero groups, and optionally a
// dotted IPv4 address in place of the last two groups.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto c = [&]() -> int {
    return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : -1;
  };
  const auto remaining_starts_with = [&](char expected) {
    return pointer + 1 < input.size() && input[pointer + 1] == expected;
  };

  if (c() == ':') {
    if (!remaining_starts_with(':')) {
      return std::nullopt;
    }
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (c() != -1) {
    if (piece_index == 8) {
      return std::nullopt;
    }
    if (c() == ':') {
      if (compress) {
        return std::nullopt;
      }
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(c())) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit_value(c()));
      ++pointer;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) {
        return std::nullopt;
      }
      pointer -= length;
      if (piece_index > 6) {
        return std::nullopt;
      }
      int numbers_seen = 0;
      while (c() != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(c())) {
          return std::nullopt;
        }
        while (is_ascii_digit(c())) {
          const auto number = static_cast<unsigned>(c() - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) {
            return std::nullopt;
          }
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece_index;
        }
      }
      if (numbers_seen != 4) {
        return std::nullopt;
      }
      break;
    }
    if (c() == ':') {
      ++pointer;
      if (c() == -1) {
        return std::nullopt;
      }
    } else if (c() != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Move the groups written after "::" to the end of the address.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// The first longest run of two or more zero groups, which "::" replaces.
std::optional<std::size_t> compressed_piece_index(const Ipv6Address& address) {
  std::optional<std::size_t> longest_index;
  std::size_t longest_size = 1;
  std::optional<std::size_t> found_index;
  std::size_t found_size = 0;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (address[i] != 0) {
      if (found_size > longest_size) {
        longest_index = found_index;
        longest_size = found_size;
      }
      found_index.reset();
      found_size = 0;
      continue;
    }
    if (!found_index) {
      found_index = i;
    }
    ++found_size;
  }
  if (found_size > longest_size) {
    return found_index;
  }
  return longest_index;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string output = "[";
  const std::optional<std::size_t> compress = compressed_piece_index(address);
  bool ignore_zero = false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (ignore_zero && address[i] == 0) {
      continue;
    }
    ignore_zero = false;
    if (compress == i) {
      output += (i == 0) ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    // Shortest lower-case hex, so skip leading zero digits.
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xFU;
      if (digit == 0 && !started && shift != 0) {
        continue;
      }
      started = true;
      output.push_back(kHex[digit]);
    }
    if (i != 7) {
      output.push_back(':');
    }
  }
  output.push_back(']');
  return output;
}

std::optional<ParsedHost> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  ParsedHost host;
  append_percent_encoded(host.text, input, EncodeSet::kC0Control);
  host.kind = host.text.empty() ? HostKind::kEmpty : HostKind::kOpaque;
  return host;
}

// Whether a domain must go through UTS #46 processing. For ASCII text
// without a Punycode label the processing only lower-cases (there is
// nothing to map, normalise, join or reorder), so that case is done
// directly and the IDNA library is not touched.
bool needs_unicode_processing(std::string_view domain) {
  for (const char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return true;
    }
  }
  for (const std::string_view label : split_on_dots(domain)) {
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::optional<std::string> result;
  if (needs_unicode_processing(domain)) {
    result = unicode_domain_to_ascii(domain);
  } else {
    result.emplace(domain);
    for (char& c : *result) {
      c = ascii_lower(c);
    }
  }
  if (!result || result->empty()) {
    return std::nullopt;
  }
  for (const char c : *result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  return result;
}

std::optional<ParsedHost> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') {
      return std::nullopt;
    }
    const std::optional<Ipv6Address> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) {
      return std::nullopt;
    }
    return ParsedHost{HostKind::kIpv6, serialize_ipv6(*address)};
  }
  if (is_opaque) {
    return parse_opaque_host(input);
  }

  std::string decoded = percent_decode(input);
  if (!kiln_base::is_valid_utf8(decoded)) {
    decoded = replace_ill_formed_utf8(decoded);
  }
  std::optional<std::string> ascii_domain = domain_to_ascii(decoded);
  if (!ascii_domain) {
    return std::nullopt;
  }
  if (ends_in_a_number(*ascii_domain)) {
    const std::optional<std::uint32_t> ipv4 = parse_ipv4(*ascii_domain);
    if (!ipv4) {
      return std::nullopt;
    }
    return ParsedHost{HostKind::kIpv4, serialize_ipv4(*ipv4)};
  }
  return ParsedHost{HostKind::kDomain, std::move(*ascii_domain)};
}

}  // namespace kiln_url::detail
