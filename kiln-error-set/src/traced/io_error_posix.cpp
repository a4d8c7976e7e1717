// POSIX half of io_error.hpp: codes are `errno` values and their text comes
// from the C library.

#include "kiln_error_set/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace kiln_error_set {

std::string os_error_message(std::int32_t code) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string("Unknown error");
}

IoError IoError::last_os_error() { return from_os(errno); }

bool IoError::is_not_found() const noexcept { return code_ && *code_ == ENOENT; }

}  // namespace kiln_error_set
