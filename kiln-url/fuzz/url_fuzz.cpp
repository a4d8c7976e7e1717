// libFuzzer entry point for the URL parser: parses the input on its own and
// against a fixed base, then checks that every result serialises to text
// that parses back to the same URL and that the getters agree with href.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiln_url/url.hpp"

namespace {

void check(const kiln_url::Url& url) {
  const std::string href = url.href();
  const std::optional<kiln_url::Url> again = kiln_url::parse_url(href);
  if (!again || again->href() != href) {
    std::abort();
  }
  if (href.rfind(url.protocol(), 0) != 0 || href.find(url.hash()) == std::string::npos ||
      href.find(url.search()) == std::string::npos || href.find(url.pathname()) == std::string::npos) {
    std::abort();
  }
  for (const char c : href) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::abort();  // a serialised URL is ASCII
    }
  }
  static_cast<void>(url.origin());
  static_cast<void>(url.host());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const std::optional<kiln_url::Url> url = kiln_url::parse_url(input)) {
    check(*url);
  }
  static const std::optional<kiln_url::Url> base =
      kiln_url::parse_url("https://user:pass@example.com:8080/a/b/c?q#f");
  if (const std::optional<kiln_url::Url> url = kiln_url::parse_url(input, &*base)) {
    check(*url);
  }
  static const std::optional<kiln_url::Url> file_base = kiln_url::parse_url("file:///C:/dir/file");
  if (const std::optional<kiln_url::Url> url = kiln_url::parse_url(input, &*file_base)) {
    check(*url);
  }
  return 0;
}
