#pragma once
// Turning arbitrary bytes into well-formed UTF-8 text, the way a browser
// decodes UTF-8: every ill-formed sequence becomes U+FFFD.

#include <string>
#include <string_view>

namespace kiln_url::detail {

// Whether text is well-formed UTF-8 already is `kiln_base::is_valid_utf8`.

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD
// (EF BF BD); well-formed sequences are copied unchanged.
[[nodiscard]] std::string replace_ill_formed_utf8(std::string_view bytes);

}  // namespace kiln_url::detail
