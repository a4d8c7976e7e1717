// The getters of a parsed URL: its serialisation, its origin and the
// component strings the JavaScript URL object exposes.

#include "kiln_url/url.hpp"

#include "url/scheme.hpp"

namespace kiln_url {

std::string Url::href() const {
  std::string output;
  output.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() + 16 +
                 (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0));
  output += scheme_;
  output.push_back(':');
  if (host_kind_ != HostKind::kNone) {
    output += "//";
    if (!username_.empty() || !password_.empty()) {
      output += username_;
      if (!password_.empty()) {
        output.push_back(':');
        output += password_;
      }
      output.push_back('@');
    }
    output += host_;
    if (port_) {
      output.push_back(':');
      output += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without a host, a path whose first segment is empty would read back
    // as "//host"; "/." keeps it a path ("web+demo:/.//not-a-host/").
    output += "/.";
  }
  output += path_;
  if (query_) {
    output.push_back('?');
    output += *query_;
  }
  if (fragment_) {
    output.push_back('#');
    output += *fragment_;
  }
  return output;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL belongs to the origin of the document that made it, which
    // is written as its path: "blob:https://example.com/<uuid>".
    const std::optional<Url> inner = parse_url(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) {
      return inner->origin();
    }
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
    return scheme_ + "://" + host();
  }
  return "null";
}

std::string Url::protocol() const { return scheme_ + ":"; }

bool Url::is_special() const noexcept { return detail::is_special_scheme(scheme_); }

std::string Url::host() const {
  if (!port_) {
    return host_;
  }
  return host_ + ":" + std::to_string(*port_);
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

namespace {

// A query or fragment as the API shows it: after its mark ("?", "#"), or
// empty when it is absent or empty.
std::string with_mark(char mark, const std::optional<std::string>& part) {
  if (!part || part->empty()) {
    return {};
  }
  return mark + *part;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& part) noexcept {
  if (!part) {
    return std::nullopt;
  }
  return std::string_view(*part);
}

}  // namespace

std::string Url::search() const { return with_mark('?', query_); }

std::optional<std::string_view> Url::query() const noexcept { return view_of(query_); }

std::string Url::hash() const { return with_mark('#', fragment_); }

std::optional<std::string_view> Url::fragment() const noexcept { return view_of(fragment_); }

}  // namespace kiln_url
