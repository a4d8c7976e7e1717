// The platform-independent half of `IoError`: construction and rendering.
// io_error_posix.cpp and io_error_win.cpp supply the system's message text,
// the last error of the calling thread and the "not found" codes.

#include "kiln_error_set/io_error.hpp"

#include <fmt/format.h>

namespace kiln_error_set {

IoError IoError::from_os(std::int32_t code) { return IoError(code, os_error_message(code)); }

IoError IoError::other(std::string message) { return IoError(std::nullopt, std::move(message)); }

void IoError::write_display(std::string& out) const { out += message_; }

void IoError::write_debug(std::string& out) const {
  if (code_) {
    fmt::format_to(std::back_inserter(out), "Os {{ code: {}, message: ", *code_);
    write_quoted(out, message_);
    out += " }";
    return;
  }
  out += "Custom { kind: Other, error: ";
  write_quoted(out, message_);
  out += " }";
}

}  // namespace kiln_error_set
