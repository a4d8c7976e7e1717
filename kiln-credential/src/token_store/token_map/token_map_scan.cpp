// The scan of the written token map layout: a cursor over the text that
// takes the layout's fixed pieces and its strings one by one, and gives up at
// the first byte that is not where the writer would have put it.

#include "token_map/token_map_scan.hpp"

#include "kiln_base/utf8.hpp"
#include "token_map/written_layout.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

bool holds_raw(ByteKind kind) { return kind == ByteKind::kPlain || kind == ByteKind::kSingleQuote; }

// `basic_string_run` (token_map_scan.hpp), inlined into the scans' loops.
// A token is a hundred or so bytes of Base64 and a remote a few dozen bytes
// of URL: looking at each byte on its own was most of the time a large map
// took to read and to write. So the bytes are tested sixteen at a time
// where the processor has the instructions for it (every x86-64 does), and
// eight at a time as one word elsewhere; only the last few bytes of a short
// text are looked at one by one.
[[gnu::always_inline]] inline std::size_t run_of_basic_bytes(std::string_view text, bool& non_ascii) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t at = 0;
#if defined(__SSE2__)
  // The bytes of a block that end the run, as a mask: a control character
  // (at most 0x1f, compared without sign), delete, a quote or a backslash.
  const auto stops = [](__m128i bytes) {
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes);
    const __m128i del = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7f));
    const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, del), _mm_or_si128(quote, backslash))));
  };
  const auto load = [&](std::size_t from) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
  };
  // The high bits of the bytes that belong to the run, gathered.
  unsigned high = 0;
  const auto end_at = [&](std::size_t block, unsigned stop, unsigned block_high) {
    const int first = std::countr_zero(stop);
    high |= block_high & ((1U << first) - 1);
    non_ascii |= high != 0;
    return block + static_cast<std::size_t>(first);
  };
  for (; size - at >= 16; at += 16) {
    const __m128i bytes = load(at);
    const unsigned stop = stops(bytes);
    const auto block_high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (stop != 0) return end_at(at, stop, block_high);
    high |= block_high;
  }
  if (at < size && size >= 16) {
    // The last sixteen bytes, without those already seen.
    const std::size_t last = size - 16;
    const auto seen = static_cast<unsigned>(at - last);
    const __m128i bytes = load(last);
    const unsigned stop = stops(bytes) >> seen;
    const unsigned block_high = static_cast<unsigned>(_mm_movemask_epi8(bytes)) >> seen;
    if (stop != 0) return end_at(at, stop, block_high);
    non_ascii |= (high | block_high) != 0;
    return size;
  }
  non_ascii |= high != 0;
#else
  // Eight bytes as one word: a byte below 0x20 (with its high bit clear),
  // delete, a quote or a backslash makes the word's test true (and may make
  // it true for a later byte of the word too, so the word is then looked at
  // byte by byte).
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  const auto has_zero_byte = [](std::uint64_t word) { return (word - kOnes) & ~word & kHighBits; };
  std::uint64_t high = 0;
  for (; size - at >= sizeof(std::uint64_t); at += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, data + at, sizeof word);
    const std::uint64_t special = ((word - kOnes * 0x20) & ~word & kHighBits) |
                                  has_zero_byte(word ^ (kOnes * 0x7f)) | has_zero_byte(word ^ (kOnes * '"')) |
                                  has_zero_byte(word ^ (kOnes * '\\'));
    if (special != 0) break;
    high |= word & kHighBits;
  }
  non_ascii |= high != 0;
#endif
  for (; at < size; ++at) {
    const ByteKind kind = kind_of(data[at]);
    if (kind == ByteKind::kNonAscii) {
      non_ascii = true;
    } else if (!holds_raw(kind)) {
      break;
    }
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
    out.reserve(elements_ahead());
    do {
      std::string& element = out.emplace_back();
      if (!take("    ") || !take_string(element) || !take(",\n")) return false;
    } while (!take("]\n"));
    return true;
  }

 private:
  // The number of indented lines that follow, up to 16: in the writer's
  // layout, the elements of the array that starts here (a few domains, as a
  // rule). A hint for the first allocation only, bounded so that a text
  // that merely looks like a long array reserves little.
  [[nodiscard]] std::size_t elements_ahead() const {
    constexpr std::size_t kMost = 16;
    std::size_t lines = 0;
    for (std::size_t at = 0; lines < kMost && rest_.compare(at, 4, "    ") == 0; ++lines) {
      at = rest_.find('\n', at);
      if (at == std::string_view::npos) break;
      ++at;
    }
    return lines;
  }

  // After the opening quote. Runs of plain bytes are copied whole; escapes
  // decode as TOML defines them, and anything TOML refuses (or allows only in
  // a form the writer never makes, such as a raw tab) ends the scan.
  [[nodiscard]] bool take_basic_string(std::string& out) {
    bool non_ascii = false;
    std::size_t run_begin = 0;
    std::size_t at = run_of_basic_bytes(rest_, non_ascii);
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

// The scan for written_layout.hpp: the writer's layout with plain strings
// only. Between two strings the layout has fixed text, so each piece from
// one closing quote to the next opening quote is taken whole.
class LayoutCursor {
 public:
  explicit LayoutCursor(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const { return at_ == text_.size(); }
  [[nodiscard]] std::uint32_t offset() const { return static_cast<std::uint32_t>(at_); }
  // The next byte, or a zero byte at the end.
  [[nodiscard]] char next() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  // Steps over `piece` when the text goes on with it.
  [[nodiscard]] bool take(std::string_view piece) {
    if (text_.size() - at_ < piece.size() ||
        std::memcmp(text_.data() + at_, piece.data(), piece.size()) != 0) {
      return false;
    }
    at_ += piece.size();
    return true;
  }

  // After an opening quote: a text that stands as it is, its place, and the
  // closing quote.
  [[nodiscard]] bool take_text(TextSpan& out) {
    const std::string_view rest = text_.substr(at_);
    bool non_ascii = false;
    const std::size_t run = run_of_basic_bytes(rest, non_ascii);
    if (run == rest.size() || rest[run] != '"') return false;
    if (non_ascii && !kiln_base::is_valid_utf8(rest.substr(0, run))) return false;
    out = TextSpan{offset(), static_cast<std::uint32_t>(run)};
    at_ += run + 1;
    return true;
  }

  // After `= [`: `]`, `["A"]`, or two elements or more one a line; then
  // the line feed.
  [[nodiscard]] bool take_array() {
    TextSpan element;
    switch (next()) {
      case ']': return take("]\n");
      case '"': return take("\"") && take_text(element) && take("]\n");
      case '\n': break;
      default: return false;
    }
    if (!take("\n    \"") || !take_text(element) || !take(",\n    \"") || !take_text(element)) return false;
    while (take(",\n    \"")) {
      if (!take_text(element)) return false;
    }
    return take(",\n]\n");
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// One [[remotes.token]] table, after `user_id = "`.
bool take_written_token(LayoutCursor& cursor, WrittenLayout::Token& token) {
  if (!cursor.take_text(token.user_id) || !cursor.take("\ntoken = \"") || !cursor.take_text(token.sealed) ||
      !cursor.take("\nacceptable_root_domains = [") || !cursor.take_array()) {
    return false;
  }
  if (cursor.next() == 'r' && cursor.take("refresh_token = \"")) {
    TextSpan refresh;
    if (!cursor.take_text(refresh) || !cursor.take("\n")) return false;
    token.refresh = refresh.begin;
  }
  token.end = cursor.offset();
  return true;
}

}  // namespace

std::size_t basic_string_run(std::string_view text, bool& non_ascii) {
  return run_of_basic_bytes(text, non_ascii);
}

bool holds_as_basic_string(std::string_view text) {
  bool non_ascii = false;
  return basic_string_run(text, non_ascii) == text.size();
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

std::optional<WrittenLayout> find_written_layout(std::string_view text) {
  constexpr std::string_view kTokenHead = "\n[[remotes.token]]\nuser_id = \"";
  WrittenLayout layout;
  if (text == "remotes = []\n") return layout;
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  LayoutCursor cursor(text);
  if (!cursor.take("[[remotes]]\nremote = \"")) return std::nullopt;
  // As for the map: a few hundred bytes of text each.
  layout.remotes.reserve(text.size() / 256 + 1);
  layout.tokens.reserve(text.size() / 256 + 1);
  for (;;) {
    WrittenLayout::Remote& remote = layout.remotes.emplace_back();
    if (!cursor.take_text(remote.remote) || !cursor.take("\n")) return std::nullopt;
    if (cursor.next() != 't' || !cursor.take("token = []\n")) {
      const std::size_t first_token = layout.tokens.size();
      for (std::uint32_t at = cursor.offset(); cursor.take(kTokenHead); at = cursor.offset()) {
        WrittenLayout::Token& token = layout.tokens.emplace_back();
        token.begin = at + 1;
        if (!take_written_token(cursor, token)) return std::nullopt;
      }
      // A remote with neither an empty list nor a token table lacks its tokens.
      if (layout.tokens.size() == first_token) return std::nullopt;
    }
    remote.end = cursor.offset();
    remote.tokens_end = static_cast<std::uint32_t>(layout.tokens.size());
    if (cursor.at_end()) return layout;
    if (!cursor.take("\n[[remotes]]\nremote = \"")) return std::nullopt;
  }
}

}  // namespace kiln_credential
