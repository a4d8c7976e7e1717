// The parts of the generic error interface that every platform shares: the
// convenience renderings and the quoting of texts in structured renderings.

#include "kiln_error_set/error.hpp"

#include <fmt/format.h>

namespace kiln_error_set {

std::string Error::display() const {
  std::string out;
  write_display(out);
  return out;
}

std::string Error::debug() const {
  std::string out;
  write_debug(out);
  return out;
}

void write_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void StringError::write_display(std::string& out) const { out += message_; }

void StringError::write_debug(std::string& out) const {
  out += "StringError(";
  write_quoted(out, message_);
  out += ')';
}

}  // namespace kiln_error_set
