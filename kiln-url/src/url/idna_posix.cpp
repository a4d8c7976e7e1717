// POSIX implementation of idna.hpp with ICU's UTS #46 processor.

#include "url/idna.hpp"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <cstdint>

namespace kiln_url::detail {
namespace {

// ICU always checks hyphen placement and DNS lengths, and has no switch to
// turn those checks off; URLs allow both ("a-.b", labels longer than 63
// bytes, empty labels as in "a..b"), so these errors are dropped.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The processor is immutable once opened and safe to share between threads,
// so one is opened on first use and kept for the life of the process.
// Null when ICU cannot open it, in which case every conversion fails.
const UIDNA* uts46_processor() {
  static const UIDNA* const processor = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                              UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                          &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return processor;
}

// Runs one of ICU's UTF-8 conversions into a string, growing the output
// once if ICU asks for more room. Returns nothing on an error that URLs do
// not ignore.
template <typename Convert>
std::optional<std::string> convert(std::string_view input, Convert convert_into) {
  if (input.size() > INT32_MAX / 4) {
    return std::nullopt;
  }
  // Mapping can lengthen the text (one code point may expand to several),
  // so start with some room.
  std::string output(input.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length = convert_into(input.data(), static_cast<std::int32_t>(input.size()), output.data(),
                                             static_cast<std::int32_t>(output.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      output.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) {
      return std::nullopt;
    }
    output.resize(static_cast<std::size_t>(length));
    return output;
  }
  return std::nullopt;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
         label[2] == '-' && label[3] == '-';
}

// True when some label of `domain` starts with "xn--".
bool has_ace_label(std::string_view domain) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    if (starts_with_ace_prefix(domain.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
      return true;
    }
    if (dot == std::string_view::npos) {
      return false;
    }
    start = dot + 1;
  }
}

}  // namespace

std::optional<std::string> unicode_domain_to_ascii(std::string_view domain) {
  const UIDNA* processor = uts46_processor();
  if (processor == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> ascii =
      convert(domain, [processor](const char* in, std::int32_t in_length, char* out, std::int32_t capacity,
                                  UIDNAInfo* info, UErrorCode* status) {
        return uidna_nameToASCII_UTF8(processor, in, in_length, out, capacity, info, status);
      });
  if (!ascii || !has_ace_label(*ascii)) {
    return ascii;
  }
  // A Punycode label must not decode to text that itself starts with
  // "xn--" ("xn--xn--a--gua"), or decoding it would not be the end of the
  // story. ICU reports such a label only as a hyphen-placement error, which
  // URLs ignore, so the decoded form is checked here.
  const std::optional<std::string> unicode =
      convert(*ascii, [processor](const char* in, std::int32_t in_length, char* out, std::int32_t capacity,
                                  UIDNAInfo* info, UErrorCode* status) {
        return uidna_nameToUnicodeUTF8(processor, in, in_length, out, capacity, info, status);
      });
  if (!unicode || has_ace_label(*unicode)) {
    return std::nullopt;
  }
  return ascii;
}

}  // namespace kiln_url::detail
