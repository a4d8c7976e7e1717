/*
 * Turns JSON text into a tree of values by recursive descent, in one forward pass. read_document
 * starts read_value, which calls itself for array items and object members and read_string for
 * keys and text; they all advance the same cursor, at_. A failure is an empty optional that passes
 * straight up, so the caller gets the complete tree or nothing. The cursor is never reset, so each
 * document needs its own reader.
 */
#pragma once
// A small JSON reader for the conformance data files: enough JSON to read
// arrays of objects holding strings, booleans and null. Strings come back
// as UTF-8; a "\u" escape naming a lone surrogate becomes U+FFFD, as it
// does when a browser's test harness hands the string to the URL parser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiln_url_testing {

// kind decides which of the other fields carries data; the rest keep their defaults.
struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // strings, and numbers as written
  std::vector<JsonValue> items;
  // Kept in document order, with repeated names stored side by side.
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member named `key` of an object, or null when absent.
  [[nodiscard]] const JsonValue* find(std::string_view key) const {
    // The first of several equal names wins. A value that is not an object has no members and so
    // yields null. The pointer refers into this value and must not outlive it.
    for (const auto& [name, value] : members) {
      if (name == key) {
        return &value;
      }
    }
    return nullptr;
  }
};

// Holds only a view, so the text must outlive the reader; the values it returns own their strings.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The document's single value, or nothing when the text is not JSON.
  [[nodiscard]] std::optional<JsonValue> read_document() {
    std::optional<JsonValue> value = read_value(0);
    skip_space();
    // Anything but whitespace after the value rejects the document, as in "[] x".
    if (!value || at_ != text_.size()) {
      return std::nullopt;
    }
    return value;
  }

 private:
  // Bounds the recursion so that deep nesting fails instead of exhausting the stack. The outermost
  // value has depth 0, so depth 64 is still read and 65 is refused.
  static constexpr int kMaxDepth = 64;

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }

  bool consume(std::string_view word) {
    // substr shortens its result near the end of the text, so a cut-off word compares unequal. The
    // cursor moves only on a match, which lets callers try one alternative after another.
    if (text_.substr(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  std::optional<JsonValue> read_value(int depth) {
    if (depth > kMaxDepth) {
      return std::nullopt;
    }
    skip_space();
    if (at_ >= text_.size()) {
      return std::nullopt;
    }
    JsonValue value;
    const char first = text_[at_];
    if (first == '"') {
      std::optional<std::string> text = read_string();
      if (!text) {
        return std::nullopt;
      }
      value.kind = JsonValue::Kind::kString;
      value.text = std::move(*text);
      return value;
    }
    if (first == '[') {
      ++at_;
      value.kind = JsonValue::Kind::kArray;
      skip_space();
      // Tested before the loop because an item must follow every comma: "[]" is accepted, "[1,]"
      // is not.
      if (consume("]")) {
        return value;
      }
      for (;;) {
        std::optional<JsonValue> item = read_value(depth + 1);
        if (!item) {
          return std::nullopt;
        }
        value.items.push_back(std::move(*item));
        skip_space();
        if (consume("]")) {
          return value;
        }
        if (!consume(",")) {
          return std::nullopt;
        }
      }
    }
    if (first == '{') {
      ++at_;
      value.kind = JsonValue::Kind::kObject;
      skip_space();
      if (consume("}")) {
        return value;
      }
      for (;;) {
        skip_space();
        // read_string does not skip whitespace itself, hence the calls on both sides of it.
        std::optional<std::string> name = read_string();
        skip_space();
        if (!name || !consume(":")) {
          return std::nullopt;
        }
        std::optional<JsonValue> member = read_value(depth + 1);
        if (!member) {
          return std::nullopt;
        }
        value.members.emplace_back(std::move(*name), std::move(*member));
        skip_space();
        if (consume("}")) {
          return value;
        }
        if (!consume(",")) {
          return std::nullopt;
        }
      }
    }
    // A fresh value already has kind kNull.
    if (consume("null")) {
      return value;
    }
    if (consume("true")) {
      value.kind = JsonValue::Kind::kBool;
      value.boolean = true;
      return value;
    }
    if (consume("false")) {
      value.kind = JsonValue::Kind::kBool;
      return value;
    }
    const std::size_t start = at_;
    while (at_ < text_.size() &&
           std::string_view("+-0123456789.eE").find(text_[at_]) != std::string_view::npos) {
      ++at_;
    }
    // No number characters means that nothing here starts a value; a "]" right after a comma ends
    // up here too.
    if (at_ == start) {
      return std::nullopt;
    }
    value.kind = JsonValue::Kind::kNumber;
    value.text = std::string(text_.substr(start, at_ - start));
    return value;
  }

  // The cursor may have moved even on failure, so a caller that wants to go on must restore it.
  std::optional<std::uint32_t> read_hex4() {
    if (at_ + 4 > text_.size()) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  }

  // For example, U+20AC takes the three-byte branch and becomes E2 82 AC. The caller has already
  // replaced surrogates.
  static void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
      out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
  }

  // On success the cursor stands just past the closing quote. Unescaped bytes are copied
  // unchanged.
  std::optional<std::string> read_string() {
    if (!consume("\"")) {
      return std::nullopt;
    }
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') {
        return out;
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= text_.size()) {
        return std::nullopt;
      }
      const char escape = text_[at_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/': out.push_back(escape); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::optional<std::uint32_t> unit = read_hex4();
          if (!unit) {
            return std::nullopt;
          }
          std::uint32_t code_point = *unit;
          if (code_point >= 0xD800 && code_point <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
            const std::size_t saved = at_;
            at_ += 2;
            std::optional<std::uint32_t> low = read_hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              at_ = saved;  // the next escape stands on its own
            }
          }
          // Catches a high half left unpaired above as well as a low half that came first.
          if (code_point >= 0xD800 && code_point <= 0xDFFF) {
            code_point = 0xFFFD;
          }
          append_utf8(out, code_point);
          break;
        }
        default: return std::nullopt;
      }
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  std::string_view text_;
  // Never exceeds text_.size(), which the substr calls rely on, since they throw for a start
  // beyond the end.
  std::size_t at_ = 0;
};

}  // namespace kiln_url_testing
