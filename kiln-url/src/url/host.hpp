#pragma once
// The host parser: turns the text between "//" (and any user info) and the
// port or path into a domain, an IPv4 or IPv6 address, an opaque host or the
// empty host, already serialised.

#include <optional>
#include <string>
#include <string_view>

#include "kiln_url/url.hpp"

namespace kiln_url::detail {

struct ParsedHost {
  HostKind kind = HostKind::kNone;
  std::string text;  // serialised: "example.com", "10.0.0.1", "[::1]", ...
};

// Parses `input` (well-formed UTF-8, not yet percent-decoded) as the host of
// a special URL (`is_opaque` false: domain or IP address) or of any other
// URL (`is_opaque` true: opaque host, IPv6 address or, for empty input, the
// empty host). Returns nothing when it is not a valid host.
[[nodiscard]] std::optional<ParsedHost> parse_host(std::string_view input, bool is_opaque);

// The domain-to-ASCII step of host parsing: lower-cases and converts
// `domain` (well-formed UTF-8, already percent-decoded) to its ASCII form.
// ASCII domains without an "xn--" label are lower-cased here; everything
// else goes through the platform's UTS #46 processing. Returns nothing when
// that processing fails, or the result is empty or holds a code point that
// no domain may hold.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace kiln_url::detail
