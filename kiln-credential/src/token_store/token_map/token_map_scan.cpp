// The scan of the written token map layout: a cursor over the text that
// takes the layout's fixed pieces and its strings one by one, and gives up at
// the first byte that is not where the writer would have put it.

#include "token_map/token_map_scan.hpp"

#include "kiln_base/utf8.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace kiln_credential {
namespace {

// What a byte inside a string can be, as far as the scan cares.
enum class ByteKind : std::uint8_t {
  kPlain,  // copied as it is
  kDoubleQuote,
  kSingleQuote,
  kBackslash,
  kControl,   // no TOML string holds it raw (a tab may be, but is never written so)
  kNonAscii,  // part of a UTF-8 sequence, checked once per string
};

constexpr std::array<ByteKind, 256> kByteKinds = [] {
  std::array<ByteKind, 256> kinds{};
  for (std::size_t byte = 0; byte < kinds.size(); ++byte) {
    if (byte < 0x20 || byte == 0x7f) {
      kinds[byte] = ByteKind::kControl;
    } else if (byte >= 0x80) {
      kinds[byte] = ByteKind::kNonAscii;
    }
  }
  kinds['"'] = ByteKind::kDoubleQuote;
  kinds['\''] = ByteKind::kSingleQuote;
  kinds['\\'] = ByteKind::kBackslash;
  return kinds;
}();

ByteKind kind_of(char c) { return kByteKinds[static_cast<unsigned char>(c)]; }

// The length of the leading run of bytes that a basic string holds as they
// are, found eight bytes at a time: a token is a hundred or so bytes of
// Base64, and testing each of them on its own is most of the scan's time.
std::size_t plain_run(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  const auto has_zero_byte = [](std::uint64_t word) { return (word - kOnes) & ~word & kHighBits; };
  std::size_t at = 0;
  for (; text.size() - at >= sizeof(std::uint64_t); at += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    // Below 0x20, 0x7f, a double quote, a backslash, or a high bit set.
    const std::uint64_t special = ((word - kOnes * 0x20) & ~word & kHighBits) |
                                  has_zero_byte(word ^ (kOnes * 0x7f)) | has_zero_byte(word ^ (kOnes * '"')) |
                                  has_zero_byte(word ^ (kOnes * '\\')) | (word & kHighBits);
    if (special != 0) break;
  }
  return at;
}

// Exactly `digits`, all hexadecimal, either case.
std::optional<std::uint32_t> hex_value(std::string_view digits) {
  std::uint32_t value = 0;
  const char* const end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value, 16);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  [[nodiscard]] bool at_end() const { return rest_.empty(); }

  // Steps over `piece` when the text goes on with it.
  [[nodiscard]] bool take(std::string_view piece) {
    if (!rest_.starts_with(piece)) return false;
    rest_.remove_prefix(piece.size());
    return true;
  }

  // A string value, basic or literal, on one line.
  [[nodiscard]] bool take_string(std::string& out) {
    if (take("\"")) return take_basic_string(out);
    if (take("'")) return take_literal_string(out);
    return false;
  }

  // `key = "text"` and its line feed.
  [[nodiscard]] bool take_key_value(std::string_view key_and_equals, std::string& out) {
    return take(key_and_equals) && take_string(out) && take("\n");
  }

  // The writer's arrays: `[]`, `["A"]`, or one element a line, each indented
  // by four spaces and followed by a comma; then the line feed.
  [[nodiscard]] bool take_array(std::vector<std::string>& out) {
    if (take("]\n")) return true;
    if (!take("\n")) {
      std::string& only = out.emplace_back();
      return take_string(only) && take("]\n");
    }
    do {
      std::string& element = out.emplace_back();
      if (!take("    ") || !take_string(element) || !take(",\n")) return false;
    } while (!take("]\n"));
    return true;
  }

 private:
  // After the opening quote. Runs of plain bytes are copied whole; escapes
  // decode as TOML defines them, and anything TOML refuses (or allows only in
  // a form the writer never makes, such as a raw tab) ends the scan.
  [[nodiscard]] bool take_basic_string(std::string& out) {
    bool non_ascii = false;
    std::size_t run_begin = 0;
    std::size_t at = plain_run(rest_);
    const auto checked = [&] { return !non_ascii || kiln_base::is_valid_utf8(rest_.substr(0, at)); };
    while (at < rest_.size()) {
      switch (kind_of(rest_[at])) {
        case ByteKind::kPlain:
        case ByteKind::kSingleQuote: ++at; continue;
        case ByteKind::kNonAscii:
          non_ascii = true;
          ++at;
          continue;
        case ByteKind::kControl: return false;
        case ByteKind::kDoubleQuote:
          if (!checked()) return false;
          // Most texts have no escape: one allocation of the right size.
          if (run_begin == 0) {
            out.assign(rest_.substr(0, at));
          } else {
            out.append(rest_.substr(run_begin, at - run_begin));
          }
          rest_.remove_prefix(at + 1);
          return true;
        case ByteKind::kBackslash:
          out.append(rest_.substr(run_begin, at - run_begin));
          if (!take_escape(out, at)) return false;
          run_begin = at;
          continue;
      }
    }
    return false;
  }

  // The escape at `at`, appended to `out`; `at` moves past it.
  [[nodiscard]] bool take_escape(std::string& out, std::size_t& at) const {
    if (at + 1 >= rest_.size()) return false;
    const char letter = rest_[at + 1];
    at += 2;
    switch (letter) {
      case 'b': out += '\b'; return true;
      case 't': out += '\t'; return true;
      case 'n': out += '\n'; return true;
      case 'f': out += '\f'; return true;
      case 'r': out += '\r'; return true;
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case 'u':
      case 'U': {
        const std::size_t digits = letter == 'u' ? 4 : 8;
        if (rest_.size() - at < digits) return false;
        const auto code_point = hex_value(rest_.substr(at, digits));
        if (!code_point || *code_point > 0x10FFFF || (*code_point >= 0xD800 && *code_point <= 0xDFFF)) {
          return false;
        }
        kiln_base::append_utf8(out, static_cast<char32_t>(*code_point));
        at += digits;
        return true;
      }
      default: return false;
    }
  }

  // After the opening quote: everything up to the next single quote, as it is.
  [[nodiscard]] bool take_literal_string(std::string& out) {
    bool non_ascii = false;
    for (std::size_t at = 0; at < rest_.size(); ++at) {
      switch (kind_of(rest_[at])) {
        case ByteKind::kControl: return false;
        case ByteKind::kNonAscii: non_ascii = true; break;
        case ByteKind::kSingleQuote: {
          const std::string_view text = rest_.substr(0, at);
          if (non_ascii && !kiln_base::is_valid_utf8(text)) return false;
          out.assign(text);
          rest_.remove_prefix(at + 1);
          return true;
        }
        default: break;
      }
    }
    return false;
  }

  std::string_view rest_;
};

// One [[remotes.token]] table, after its header.
bool take_identity_token(Cursor& cursor, IdentityToken& token) {
  if (!cursor.take_key_value("user_id = ", token.user_id)) return false;
  if (!cursor.take_key_value("token = ", token.token)) return false;
  if (!cursor.take("acceptable_root_domains = [")) return false;
  if (!cursor.take_array(token.acceptable_root_domains)) return false;
  if (cursor.take("refresh_token = ")) {
    return cursor.take_string(token.refresh_token.emplace()) && cursor.take("\n");
  }
  return true;
}

// One [[remotes]] table with its token tables, after its header.
bool take_remote_identity(Cursor& cursor, RemoteIdentity& remote) {
  if (!cursor.take_key_value("remote = ", remote.remote)) return false;
  if (cursor.take("token = []\n")) return true;
  while (cursor.take("\n[[remotes.token]]\n")) {
    if (!take_identity_token(cursor, remote.token.emplace_back())) return false;
  }
  // A remote with neither an empty list nor a token table lacks its tokens.
  return !remote.token.empty();
}

}  // namespace

bool holds_as_basic_string(std::string_view text) {
  for (std::size_t at = plain_run(text); at < text.size(); ++at) {
    const ByteKind kind = kind_of(text[at]);
    if (kind != ByteKind::kPlain && kind != ByteKind::kSingleQuote && kind != ByteKind::kNonAscii) {
      return false;
    }
  }
  return true;
}

std::optional<TokenMap> scan_token_map(std::string_view text) {
  TokenMap map;
  if (text == "remotes = []\n") return map;
  Cursor cursor(text);
  if (!cursor.take("[[remotes]]\n")) return std::nullopt;
  // Each remote takes a few hundred bytes of text; reserving for the common
  // size spares the copies of a growing list without holding much more.
  map.remotes.reserve(text.size() / 256 + 1);
  do {
    if (!take_remote_identity(cursor, map.remotes.emplace_back())) return std::nullopt;
    if (cursor.at_end()) return map;
  } while (cursor.take("\n[[remotes]]\n"));
  return std::nullopt;
}

}  // namespace kiln_credential
