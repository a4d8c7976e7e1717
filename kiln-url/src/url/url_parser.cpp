// The URL parser: a state machine that reads the input once, left to
// right, and fills a Url record component by component, resolving a
// relative reference against the base URL as it goes.
//
// It works on UTF-8 bytes rather than code points. Every character the
// machine reacts to is ASCII, so no decision depends on how a non-ASCII
// character is split into bytes, and every non-ASCII byte is
// percent-encoded or passed to the host parser whole. Going back over a
// buffer therefore moves by its length in bytes.
//
// The file is long because the machine is: one function a state, in the
// order the URL Standard gives them, sharing the parser's position and the
// record being filled. Split across files, a state's neighbours (where it
// comes from, where it goes) would no longer be beside it.

#include "kiln_url/url.hpp"

#include <cstddef>
#include <cstdint>

#include "kiln_base/utf8.hpp"
#include "url/ascii.hpp"
#include "url/host.hpp"
#include "url/percent_encoding.hpp"
#include "url/scalar_values.hpp"
#include "url/scheme.hpp"

namespace kiln_url::detail {
namespace {

constexpr int kEof = -1;

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) {
      return false;
    }
  }
  return true;
}

bool is_single_dot_segment(std::string_view segment) noexcept {
  return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) noexcept {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
         equals_ignoring_ascii_case(segment, "%2e.") || equals_ignoring_ascii_case(segment, "%2e%2e");
}

// "c:" or "c|".
bool is_windows_drive_letter(std::string_view text) noexcept {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) noexcept {
  return is_windows_drive_letter(text) && text[1] == ':';
}

// "c:", "c:/...", "c|\...", "c:?..." but not "c:a": a drive letter that
// forms a whole path segment.
bool starts_with_windows_drive_letter(std::string_view text) noexcept {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) {
    return false;
  }
  if (text.size() == 2) {
    return true;
  }
  const char third = text[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// The first segment of a serialised segment list ("/a/b" gives "a"), or
// nothing for an empty list.
std::optional<std::string_view> first_segment(std::string_view path) noexcept {
  if (path.empty()) {
    return std::nullopt;
  }
  const std::size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

bool is_c0_control_or_space(char c) noexcept { return static_cast<unsigned char>(c) <= 0x20; }

// The input as the parser reads it: well-formed UTF-8 without leading or
// trailing controls and spaces, and without any tab or line break.
std::string prepare_input(std::string_view raw) {
  std::string repaired;
  std::string_view text = raw;
  if (!kiln_base::is_valid_utf8(raw)) {
    // Repair before anything is removed: dropping a tab from the middle of
    // a broken sequence must not make it whole.
    repaired = replace_ill_formed_utf8(raw);
    text = repaired;
  }
  while (!text.empty() && is_c0_control_or_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_c0_control_or_space(text.back())) {
    text.remove_suffix(1);
  }
  std::string input;
  input.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') {
      input.push_back(c);
    }
  }
  return input;
}

}  // namespace

class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base) : input_(prepare_input(input)), base_(base) {}

  std::optional<Url> run() {
    for (;;) {
      if (!step()) {
        return std::nullopt;
      }
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) {
        return std::move(url_);
      }
      ++pointer_;
    }
  }

 private:
  enum class State : std::uint8_t {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  // The byte under the pointer, or kEof past the end.
  [[nodiscard]] int c() const noexcept { return at(pointer_); }

  [[nodiscard]] int at(std::ptrdiff_t index) const noexcept {
    if (index < 0 || index >= static_cast<std::ptrdiff_t>(input_.size())) {
      return kEof;
    }
    return static_cast<unsigned char>(input_[static_cast<std::size_t>(index)]);
  }

  // The input after the pointer.
  [[nodiscard]] std::string_view remaining() const noexcept {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next >= input_.size() ? std::string_view() : std::string_view(input_).substr(next);
  }

  // The input from the pointer on.
  [[nodiscard]] std::string_view rest() const noexcept {
    const auto here = static_cast<std::size_t>(pointer_);
    return here >= input_.size() ? std::string_view() : std::string_view(input_).substr(here);
  }

  [[nodiscard]] bool is_special() const noexcept { return special_; }

  // Moves to `next`, which reads the code point after this one; a state
  // function ends with `return enter(...)`, and true means "go on".
  bool enter(State next) noexcept {
    state_ = next;
    return true;
  }

  // Moves to `next` past the code point after this one, which the state has
  // read ahead and taken.
  bool enter_after_next(State next) noexcept {
    state_ = next;
    ++pointer_;
    return true;
  }

  // Moves to `next`, which reads this same code point again.
  bool reenter(State next) noexcept {
    state_ = next;
    --pointer_;
    return true;
  }

  // c() ends a path segment or a host: "/" always, "\" in special URLs.
  [[nodiscard]] bool is_slash() const noexcept { return c() == '/' || (special_ && c() == '\\'); }

  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(url_.scheme_);
  }

  // Where a relative reference goes on from its base: the record takes the
  // base's path and query; then "?" starts a new query and "#" a fragment,
  // and the input's end leaves both as they are (false for these three).
  // Anything else is a path that replaces the query (true: the caller goes
  // on in the path state).
  bool takes_base_path_and_query() {
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c() == '?') {
      start_query();
      return false;
    }
    if (c() == '#') {
      start_fragment();
      return false;
    }
    if (c() == kEof) {
      return false;
    }
    url_.query_.reset();
    return true;
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  void set_host(ParsedHost host) {
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
  }

  void set_empty_host() {
    url_.host_kind_ = HostKind::kEmpty;
    url_.host_.clear();
  }

  // The path as a list of segments, kept serialised in path_: each segment
  // is preceded by "/", so "/a/b" is « a, b » and "/" is « "" ».
  void append_segment(std::string_view segment) {
    url_.path_.push_back('/');
    url_.path_ += segment;
  }

  // Drops the last segment, except that a file URL keeps a lone drive
  // letter: "file:///C:/.." stays at "file:///C:/".
  void shorten_path() {
    std::string& path = url_.path_;
    const std::optional<std::string_view> first = first_segment(path);
    if (url_.scheme_ == "file" && first && path.find('/', 1) == std::string::npos &&
        is_normalized_windows_drive_letter(*first)) {
      return;
    }
    const std::size_t last = path.rfind('/');
    if (last != std::string::npos) {
      path.erase(last);
    }
  }

  void start_query() {
    url_.query_.emplace();
    state_ = State::kQuery;
  }

  void start_fragment() {
    url_.fragment_.emplace();
    state_ = State::kFragment;
  }

  // Runs the current state once for c(). Returns false when the input is
  // not a URL.
  bool step() {
    switch (state_) {
      case State::kSchemeStart: return scheme_start_state();
      case State::kScheme: return scheme_state();
      case State::kNoScheme: return no_scheme_state();
      case State::kSpecialRelativeOrAuthority: return special_relative_or_authority_state();
      case State::kPathOrAuthority: return path_or_authority_state();
      case State::kRelative: return relative_state();
      case State::kRelativeSlash: return relative_slash_state();
      case State::kSpecialAuthoritySlashes: return special_authority_slashes_state();
      case State::kSpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes_state();
      case State::kAuthority: return authority_state();
      case State::kHost: return host_state();
      case State::kPort: return port_state();
      case State::kFile: return file_state();
      case State::kFileSlash: return file_slash_state();
      case State::kFileHost: return file_host_state();
      case State::kPathStart: return path_start_state();
      case State::kPath: return path_state();
      case State::kOpaquePath: return opaque_path_state();
      case State::kQuery: return query_state();
      case State::kFragment: return fragment_state();
    }
    return false;
  }

  bool scheme_start_state() {
    if (is_ascii_alpha(c())) {
      buffer_.push_back(ascii_lower(c()));
      return enter(State::kScheme);
    }
    return reenter(State::kNoScheme);
  }

  bool scheme_state() {
    const int ch = c();
    if (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
      buffer_.push_back(ascii_lower(ch));
      return true;
    }
    if (ch != ':') {
      // Not a scheme after all ("a/b", "ab#c"): read the input again as a
      // reference relative to the base.
      buffer_.clear();
      state_ = State::kNoScheme;
      pointer_ = -1;
      return true;
    }
    set_scheme(std::move(buffer_));
    buffer_.clear();
    if (url_.scheme_ == "file") {
      state_ = State::kFile;
    } else if (special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
      state_ = State::kSpecialRelativeOrAuthority;
    } else if (special_) {
      state_ = State::kSpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::kPathOrAuthority;
      ++pointer_;
    } else {
      url_.path_.clear();
      url_.opaque_path_ = true;
      state_ = State::kOpaquePath;
    }
    return true;
  }

  bool no_scheme_state() {
    if (base_ == nullptr || (base_->opaque_path_ && c() != '#')) {
      return false;
    }
    if (base_->opaque_path_) {
      // Only a fragment can be resolved against "mailto:x" or "data:...".
      set_scheme(base_->scheme_);
      url_.path_ = base_->path_;
      url_.opaque_path_ = true;
      url_.query_ = base_->query_;
      start_fragment();
      return true;
    }
    return reenter(base_->scheme_ == "file" ? State::kFile : State::kRelative);
  }

  bool special_relative_or_authority_state() {
    if (c() == '/' && remaining().starts_with('/')) {
      return enter_after_next(State::kSpecialAuthorityIgnoreSlashes);
    }
    return reenter(State::kRelative);
  }

  bool path_or_authority_state() {
    if (c() == '/') {
      return enter(State::kAuthority);
    }
    return reenter(State::kPath);
  }

  bool relative_state() {
    set_scheme(base_->scheme_);
    if (is_slash()) {
      return enter(State::kRelativeSlash);
    }
    copy_authority_from_base();
    if (!takes_base_path_and_query()) {
      return true;
    }
    shorten_path();
    return reenter(State::kPath);
  }

  bool relative_slash_state() {
    if (special_ && (c() == '/' || c() == '\\')) {
      return enter(State::kSpecialAuthorityIgnoreSlashes);
    }
    if (c() == '/') {
      return enter(State::kAuthority);
    }
    copy_authority_from_base();
    return reenter(State::kPath);
  }

  bool special_authority_slashes_state() {
    if (c() == '/' && remaining().starts_with('/')) {
      return enter_after_next(State::kSpecialAuthorityIgnoreSlashes);
    }
    return reenter(State::kSpecialAuthorityIgnoreSlashes);
  }

  bool special_authority_ignore_slashes_state() {
    if (c() != '/' && c() != '\\') {
      state_ = State::kAuthority;
      --pointer_;
    }
    return true;
  }

  bool authority_state() {
    if (c() == '@') {
      // Everything before the last "@" is user info; an earlier "@" belongs
      // to it, encoded.
      if (at_sign_seen_) {
        buffer_.insert(0, "%40");
      }
      at_sign_seen_ = true;
      for (const char ch : buffer_) {
        if (ch == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        std::string& target = password_token_seen_ ? url_.password_ : url_.username_;
        append_percent_encoded(target, static_cast<unsigned char>(ch), EncodeSet::kUserinfo);
      }
      buffer_.clear();
      return true;
    }
    if (c() == kEof || c() == '?' || c() == '#' || is_slash()) {
      if (at_sign_seen_ && buffer_.empty()) {
        return false;  // user info without a host
      }
      // Go back to the start of the host and read it again in the host state.
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      return enter(State::kHost);
    }
    buffer_.push_back(static_cast<char>(c()));
    return true;
  }

  // Parses the buffered host into the record and empties the buffer; false
  // when it is no host.
  bool take_host() {
    std::optional<ParsedHost> host = parse_host(buffer_, !special_);
    if (!host) {
      return false;
    }
    set_host(std::move(*host));
    buffer_.clear();
    return true;
  }

  bool host_state() {
    if (c() == ':' && !inside_brackets_) {
      if (buffer_.empty() || !take_host()) {
        return false;
      }
      return enter(State::kPort);
    }
    if (c() == kEof || c() == '?' || c() == '#' || is_slash()) {
      --pointer_;
      if ((special_ && buffer_.empty()) || !take_host()) {
        return false;
      }
      return enter(State::kPathStart);
    }
    if (c() == '[') {
      inside_brackets_ = true;
    } else if (c() == ']') {
      inside_brackets_ = false;
    }
    buffer_.push_back(static_cast<char>(c()));
    return true;
  }

  bool port_state() {
    if (is_ascii_digit(c())) {
      buffer_.push_back(static_cast<char>(c()));
      return true;
    }
    if (c() != kEof && c() != '?' && c() != '#' && !is_slash()) {
      return false;
    }
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (const char digit : buffer_) {
        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
        if (port > 0xFFFF) {
          return false;
        }
      }
      const auto port16 = static_cast<std::uint16_t>(port);
      if (default_port(url_.scheme_) == port16) {
        url_.port_.reset();
      } else {
        url_.port_ = port16;
      }
      buffer_.clear();
    }
    return reenter(State::kPathStart);
  }

  bool file_state() {
    set_scheme("file");
    set_empty_host();
    if (c() == '/' || c() == '\\') {
      return enter(State::kFileSlash);
    }
    if (base_ == nullptr || base_->scheme_ != "file") {
      return reenter(State::kPath);
    }
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    if (!takes_base_path_and_query()) {
      return true;
    }
    if (!starts_with_windows_drive_letter(rest())) {
      shorten_path();
    } else {
      // A drive letter replaces the base's whole path, drive included.
      url_.path_.clear();
    }
    return reenter(State::kPath);
  }

  bool file_slash_state() {
    if (c() == '/' || c() == '\\') {
      return enter(State::kFileHost);
    }
    if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_kind_ = base_->host_kind_;
      url_.host_ = base_->host_;
      // "/path" against "file:///C:/x" stays on drive C.
      if (!starts_with_windows_drive_letter(rest())) {
        const std::optional<std::string_view> base_first = first_segment(base_->path_);
        if (base_first && is_normalized_windows_drive_letter(*base_first)) {
          append_segment(*base_first);
        }
      }
    }
    return reenter(State::kPath);
  }

  bool file_host_state() {
    if (c() != kEof && c() != '/' && c() != '\\' && c() != '?' && c() != '#') {
      buffer_.push_back(static_cast<char>(c()));
      return true;
    }
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/x" names a drive, not a host; the path state takes the
      // buffer as the first segment.
      return enter(State::kPath);
    }
    if (buffer_.empty()) {
      set_empty_host();
      return enter(State::kPathStart);
    }
    std::optional<ParsedHost> host = parse_host(buffer_, !special_);
    if (!host) {
      return false;
    }
    if (host->kind == HostKind::kDomain && host->text == "localhost") {
      set_empty_host();
    } else {
      set_host(std::move(*host));
    }
    buffer_.clear();
    return enter(State::kPathStart);
  }

  bool path_start_state() {
    if (special_) {
      state_ = State::kPath;
      if (c() != '/' && c() != '\\') {
        --pointer_;
      }
      return true;
    }
    if (c() == '?') {
      start_query();
    } else if (c() == '#') {
      start_fragment();
    } else if (c() != kEof) {
      state_ = State::kPath;
      if (c() != '/') {
        --pointer_;
      }
    }
    return true;
  }

  bool path_state() {
    const int ch = c();
    if (ch != kEof && ch != '?' && ch != '#' && !is_slash()) {
      append_percent_encoded(buffer_, static_cast<unsigned char>(ch), EncodeSet::kPath);
      return true;
    }
    // The segment in buffer_ ends here.
    const bool more_segments_follow = is_slash();
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      if (!more_segments_follow) {
        append_segment("");  // "/usr/.." is "/", not an empty path
      }
    } else if (is_single_dot_segment(buffer_)) {
      if (!more_segments_follow) {
        append_segment("");
      }
    } else {
      if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      append_segment(buffer_);
    }
    buffer_.clear();
    if (ch == '?') {
      start_query();
    } else if (ch == '#') {
      start_fragment();
    }
    return true;
  }

  bool opaque_path_state() {
    const int ch = c();
    if (ch == '?') {
      start_query();
    } else if (ch == '#') {
      start_fragment();
    } else if (ch == ' ') {
      // A space just before the query or fragment is encoded, so that it
      // is not lost as trailing space if those are removed later.
      const std::string_view next = remaining();
      if (next.starts_with('?') || next.starts_with('#')) {
        url_.path_ += "%20";
      } else {
        url_.path_.push_back(' ');
      }
    } else if (ch != kEof) {
      append_percent_encoded(url_.path_, static_cast<unsigned char>(ch), EncodeSet::kC0Control);
    }
    return true;
  }

  bool query_state() {
    const int ch = c();
    if (ch == '#') {
      start_fragment();
      return true;
    }
    if (ch != kEof) {
      // Encoding byte by byte equals encoding the whole query as UTF-8.
      append_percent_encoded(*url_.query_, static_cast<unsigned char>(ch),
                             special_ ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    }
    return true;
  }

  bool fragment_state() {
    if (c() != kEof) {
      append_percent_encoded(*url_.fragment_, static_cast<unsigned char>(c()), EncodeSet::kFragment);
    }
    return true;
  }

  std::string input_;
  const Url* base_;
  Url url_;
  bool special_ = false;
  State state_ = State::kSchemeStart;
  std::ptrdiff_t pointer_ = 0;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace kiln_url::detail

namespace kiln_url {

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  return detail::UrlParser(input, base).run();
}

}  // namespace kiln_url
