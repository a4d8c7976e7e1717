// The table of special schemes.

#include "url/scheme.hpp"

#include <array>

namespace kiln_url::detail {
namespace {

// Both queries scan one constant table: having a row makes a scheme special, and the row's port,
// if any, is its default.
struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> port;
};

constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// The comparison is exact, so the scheme must be lower-case and without its colon: "HTTP" finds
// nothing.
const SpecialScheme* find_special(std::string_view scheme) noexcept {
  for (const SpecialScheme& special : kSpecialSchemes) {
    if (special.name == scheme) {
      return &special;
    }
  }
  return nullptr;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) noexcept { return find_special(scheme) != nullptr; }

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  const SpecialScheme* special = find_special(scheme);
  // Empty for "file" as well as for unlisted schemes, so it cannot tell whether a scheme is
  // special.
  return special != nullptr ? special->port : std::nullopt;
}

}  // namespace kiln_url::detail
