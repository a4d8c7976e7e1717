#pragma once
// kiln_url: parsing and serialising URLs the way web browsers do.
//
// `parse_url` runs the WHATWG URL parser over UTF-8 text, optionally against
// a base URL, and gives back a `Url` record whose getters return the same
// strings as the JavaScript `URL` object (`href`, `protocol`, `host`, ...).
// Domains are lower-cased and converted to their ASCII (Punycode) form; IP
// addresses are normalised; paths, queries and fragments are
// percent-encoded where browsers encode them.
//
//   const auto url = kiln_url::parse_url("HTTPS://Example.COM:443/a/../b?q#f");
//   // url->href() == "https://example.com/b?q#f"
//   // url->host_kind() == kiln_url::HostKind::kDomain, url->hostname() == "example.com"
//
// Everything here is thread-safe: parsing keeps no state between calls, and
// a `Url` is a plain value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiln_url {

namespace detail {
class UrlParser;
}  // namespace detail

// What the host of a URL is. `kNone` is a URL without any host ("mailto:x",
// "sc:/path"); `kEmpty` is a present but empty host ("file:///x", "sc:///x").
// `kDomain` only occurs with the special schemes (http, https, ws, wss, ftp,
// file); other schemes keep their host as an `kOpaque` string, percent-encoded
// but otherwise as written. IPv6 hosts are possible with every scheme.
enum class HostKind : std::uint8_t { kNone, kDomain, kOpaque, kIpv4, kIpv6, kEmpty };

// A parsed URL. Build one with `parse_url`; every getter is cheap and none
// can fail. Text getters return ASCII only.
class Url {
 public:
  // The whole URL serialised, e.g. "https://user@example.com:8080/p?q#f".
  // Parsing `href()` again gives an equal URL.
  [[nodiscard]] std::string href() const;

  // The serialised origin: "scheme://host[:port]" for http, https, ws, wss
  // and ftp; for "blob:" URLs the origin of the http or https URL in their
  // path; "null" for everything else (file URLs included).
  [[nodiscard]] std::string origin() const;

  // The scheme, lower-cased, without the trailing ":" ("https").
  [[nodiscard]] std::string_view scheme() const noexcept { return scheme_; }
  // The scheme followed by ":" ("https:").
  [[nodiscard]] std::string protocol() const;
  // True for http, https, ws, wss, ftp and file.
  [[nodiscard]] bool is_special() const noexcept;

  // The percent-encoded user name and password, possibly empty.
  [[nodiscard]] std::string_view username() const noexcept { return username_; }
  [[nodiscard]] std::string_view password() const noexcept { return password_; }

  // What kind of host the URL has; see `HostKind`.
  [[nodiscard]] HostKind host_kind() const noexcept { return host_kind_; }
  // The host serialised ("example.com", "192.168.0.1", "[::1]"), empty when
  // the kind is `kNone` or `kEmpty`.
  [[nodiscard]] std::string_view hostname() const noexcept { return host_; }
  // `hostname()` followed by ":" and the port when the URL has one.
  [[nodiscard]] std::string host() const;

  // The port when it is present and not the scheme's default ("8080"), or
  // the empty string.
  [[nodiscard]] std::string port() const;
  [[nodiscard]] std::optional<std::uint16_t> port_number() const noexcept { return port_; }

  // The path serialised ("/a/b", or the whole opaque path of "mailto:x").
  [[nodiscard]] std::string_view pathname() const noexcept { return path_; }
  // True for URLs such as "mailto:x" or "data:,x" whose path is one opaque
  // string rather than a list of segments.
  [[nodiscard]] bool has_opaque_path() const noexcept { return opaque_path_; }

  // "?" followed by the query, or the empty string when the query is absent
  // or empty.
  [[nodiscard]] std::string search() const;
  // The query without "?"; absent and empty differ ("a:b" against "a:b?").
  [[nodiscard]] std::optional<std::string_view> query() const noexcept;

  // "#" followed by the fragment, or the empty string when the fragment is
  // absent or empty.
  [[nodiscard]] std::string hash() const;
  // The fragment without "#"; absent and empty differ.
  [[nodiscard]] std::optional<std::string_view> fragment() const noexcept;

 private:
  friend class detail::UrlParser;

  // Only the parser makes URLs, so every Url holds a parsed URL.
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::kNone;
  std::string host_;
  std::optional<std::uint16_t> port_;
  // Serialised: "/seg/seg" for a list of segments ("" for no segment), or
  // the opaque path itself.
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` (UTF-8 text) as a URL, resolving it against `base` when it
// is relative and a base is given. Returns nothing when the text is not a
// URL: a relative reference without a usable base, a host that is missing
// or not valid (a domain that fails IDNA processing, a malformed IP address,
// a forbidden character), or a port that is not a number below 65536.
//
// Leading and trailing C0 controls and spaces are ignored, as are tabs and
// line breaks anywhere. Bytes that are not valid UTF-8 are read as U+FFFD,
// so any byte string can be passed in. Internationalised domain names go
// through UTS #46 processing, which is only consulted for domains that need
// it: ASCII domains with no "xn--" label are lower-cased directly. On POSIX
// systems that processing is ICU's, so which code points a domain may hold
// follows the Unicode version of the ICU it was built with (15.0 for
// ICU 72). Does not block.
[[nodiscard]] std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace kiln_url
