#pragma once
// Reads the known-answer vector files of this folder: a JSON array of flat
// objects whose values are all strings. Only that shape is accepted, which is
// all these files use; anything else is reported as unreadable.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln_testing/fixtures.hpp"

namespace kiln_credential::test_data {

using Vector = std::map<std::string, std::string, std::less<>>;

// The path of a file in this folder.
inline std::filesystem::path data_file(std::string_view name) {
  return std::filesystem::path(KILN_SOURCE_DIR) / "kiln-credential/tests/data" / name;
}

namespace detail {

class FlatJsonReader {
 public:
  explicit FlatJsonReader(std::string_view text) : text_(text) {}

  std::optional<std::vector<Vector>> read_array() {
    std::vector<Vector> vectors;
    if (!take('[')) return std::nullopt;
    if (take(']')) return finish(std::move(vectors));
    do {
      auto object = read_object();
      if (!object) return std::nullopt;
      vectors.push_back(std::move(*object));
    } while (take(','));
    if (!take(']')) return std::nullopt;
    return finish(std::move(vectors));
  }

 private:
  std::optional<std::vector<Vector>> finish(std::vector<Vector> vectors) {
    skip_space();
    if (position_ != text_.size()) return std::nullopt;
    return vectors;
  }

  std::optional<Vector> read_object() {
    Vector object;
    if (!take('{')) return std::nullopt;
    if (take('}')) return object;
    do {
      auto key = read_string();
      if (!key || !take(':')) return std::nullopt;
      auto value = read_string();
      if (!value) return std::nullopt;
      object.emplace(std::move(*key), std::move(*value));
    } while (take(','));
    if (!take('}')) return std::nullopt;
    return object;
  }

  // A string with the escapes \" \\ \/ \n \t; the files hold no others.
  std::optional<std::string> read_string() {
    if (!take('"')) return std::nullopt;
    std::string value;
    while (position_ < text_.size()) {
      const char c = text_[position_++];
      if (c == '"') return value;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (position_ == text_.size()) return std::nullopt;
      switch (text_[position_++]) {
        case '"': value += '"'; break;
        case '\\': value += '\\'; break;
        case '/': value += '/'; break;
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  bool take(char expected) {
    skip_space();
    if (position_ < text_.size() && text_[position_] == expected) {
      ++position_;
      return true;
    }
    return false;
  }

  void skip_space() {
    while (position_ < text_.size() &&
           std::string_view(" \t\r\n").find(text_[position_]) != std::string_view::npos) {
      ++position_;
    }
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace detail

// The vectors of the file `name` in this folder, or nothing when the file is
// missing or not of the shape above.
inline std::optional<std::vector<Vector>> read_vectors(std::string_view name) {
  const std::string text = kiln_testing::read_file(data_file(name));
  if (text.empty()) return std::nullopt;
  return detail::FlatJsonReader(text).read_array();
}

// The bytes written as lowercase or uppercase hex in `hex`, or nothing.
inline std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

}  // namespace kiln_credential::test_data
