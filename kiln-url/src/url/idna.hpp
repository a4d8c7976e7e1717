#pragma once
// The platform's UTS #46 processing of internationalised domain names.
// idna_posix.cpp implements it with ICU; the Windows build supplies its own
// file behind this header.

#include <optional>
#include <string>
#include <string_view>

namespace kiln_url::detail {

// Converts a domain to its ASCII form by UTS #46 ToASCII with the options
// browsers use for URLs: nontransitional processing, CheckBidi and
// CheckJoiners on, CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off.
// `domain` is well-formed UTF-8. Returns nothing when the processing reports
// an error. Thread-safe; does not block.
[[nodiscard]] std::optional<std::string> unicode_domain_to_ascii(std::string_view domain);

}  // namespace kiln_url::detail
