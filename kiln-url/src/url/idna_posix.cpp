// POSIX implementation of idna.hpp with ICU's UTS #46 processor.
//
// ICU is a large library that most URLs never need: a host name of ASCII
// letters, digits and hyphens without an "xn--" label is converted without
// it (host.cpp). So the common library is not linked but loaded with dlopen
// the first time a host needs IDNA, under the soname of the ICU the build
// was compiled against, and its functions are looked up under that
// release's versioned names ("uidna_openUTS46_72"), exactly the names a
// linked program would bind. When the library cannot be loaded, every such
// host fails to convert and a level-4 record names the library and the
// loader's reason; hosts that need no IDNA are not affected.

#include "url/idna.hpp"

#include <dlfcn.h>
#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <string>

#include "kiln_base/logging.hpp"

#ifndef KILN_ICU_UC_SONAME
#error "KILN_ICU_UC_SONAME must name the shared ICU common library (kiln-url/CMakeLists.txt)"
#endif

// ICU's headers rename each C function to carry the release's suffix; these
// expand a function's name through that renaming and make it a string.
#define KILN_ICU_SYMBOL_TEXT(name) #name
#define KILN_ICU_SYMBOL(name) KILN_ICU_SYMBOL_TEXT(name)

namespace kiln_url::detail {
namespace {

constexpr std::string_view kLogTarget = "kiln_url::idna";
constexpr const char* kIcuLibrary = KILN_ICU_UC_SONAME;

// The ICU functions the conversion calls, from the loaded library.
struct IcuFunctions {
  decltype(&uidna_openUTS46) open_uts46 = nullptr;
  decltype(&uidna_nameToASCII_UTF8) name_to_ascii = nullptr;
  decltype(&uidna_nameToUnicodeUTF8) name_to_unicode = nullptr;
  const UIDNA* processor = nullptr;
  // Why the processor is missing, for the log record; empty when it is not.
  std::string failure;
};

template <typename Function>
bool look_up(void* library, const char* name, Function& function, std::string& failure) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (function != nullptr) return true;
  const char* reason = dlerror();
  failure = reason != nullptr ? reason : std::string("no symbol ") + name;
  return false;
}

// Loads ICU and opens the processor. The processor is immutable once opened
// and safe to share between threads, and the library stays loaded, so this
// runs once and its result is kept for the life of the process.
IcuFunctions load_icu() {
  IcuFunctions icu;
  void* library = dlopen(kIcuLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    icu.failure = reason != nullptr ? reason : "not found";
    return icu;
  }
  if (!look_up(library, KILN_ICU_SYMBOL(uidna_openUTS46), icu.open_uts46, icu.failure) ||
      !look_up(library, KILN_ICU_SYMBOL(uidna_nameToASCII_UTF8), icu.name_to_ascii, icu.failure) ||
      !look_up(library, KILN_ICU_SYMBOL(uidna_nameToUnicodeUTF8), icu.name_to_unicode, icu.failure)) {
    return icu;
  }
  UErrorCode status = U_ZERO_ERROR;
  const UIDNA* opened = icu.open_uts46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                           UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                       &status);
  if (U_FAILURE(status) || opened == nullptr) {
    icu.failure = "the UTS #46 processor cannot be opened (ICU error " + std::to_string(status) + ")";
    return icu;
  }
  icu.processor = opened;
  return icu;
}

// The loaded functions with an open processor, or null after logging why
// there are none.
const IcuFunctions* icu() {
  static const IcuFunctions loaded = load_icu();
  if (loaded.processor != nullptr) return &loaded;
  kiln_base::log(kiln_base::kLogFailure, kLogTarget, "Failed to load {} for international domain names: {}",
                 kIcuLibrary, loaded.failure);
  return nullptr;
}

// ICU always checks hyphen placement and DNS lengths, and has no switch to
// turn those checks off; URLs allow both ("a-.b", labels longer than 63
// bytes, empty labels as in "a..b"), so these errors are dropped.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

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
    const std::int32_t length =
        convert_into(input.data(), static_cast<std::int32_t>(input.size()), output.data(),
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
  const IcuFunctions* loaded = icu();
  if (loaded == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> ascii =
      convert(domain, [loaded](const char* in, std::int32_t in_length, char* out, std::int32_t capacity,
                               UIDNAInfo* info, UErrorCode* status) {
        return loaded->name_to_ascii(loaded->processor, in, in_length, out, capacity, info, status);
      });
  if (!ascii || !has_ace_label(*ascii)) {
    return ascii;
  }
  // A Punycode label must not decode to text that itself starts with
  // "xn--" ("xn--xn--a--gua"), or decoding it would not be the end of the
  // story. ICU reports such a label only as a hyphen-placement error, which
  // URLs ignore, so the decoded form is checked here.
  const std::optional<std::string> unicode =
      convert(*ascii, [loaded](const char* in, std::int32_t in_length, char* out, std::int32_t capacity,
                               UIDNAInfo* info, UErrorCode* status) {
        return loaded->name_to_unicode(loaded->processor, in, in_length, out, capacity, info, status);
      });
  if (!unicode || has_ace_label(*unicode)) {
    return std::nullopt;
  }
  return ascii;
}

}  // namespace kiln_url::detail
