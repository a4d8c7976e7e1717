// Windows half of io_error.hpp: codes are `GetLastError` values and their
// text is the system's own message from FormatMessageW, in the user's
// language, converted to UTF-8.

#include "kiln_error_set/io_error.hpp"

#include <windows.h>

#include <fmt/format.h>

namespace kiln_error_set {
namespace {

// UTF-16 to UTF-8 through the system: the messages come from the system's
// message tables, so they are well formed.
std::string utf8_from_message(const wchar_t* text, int length) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

std::string os_error_message(std::int32_t code) {
  wchar_t buffer[2048] = {};
  // Inserts are ignored: a message with %1 placeholders would otherwise read
  // arguments that nobody passed.
  DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  if (length == 0) return fmt::format("Unknown error {}", code);
  // System messages end in a line break, sometimes after a space.
  while (length > 0 &&
         (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' ')) {
    --length;
  }
  return utf8_from_message(buffer, static_cast<int>(length));
}

IoError IoError::last_os_error() { return from_os(static_cast<std::int32_t>(::GetLastError())); }

bool IoError::is_not_found() const noexcept {
  return code_ && (*code_ == ERROR_FILE_NOT_FOUND || *code_ == ERROR_PATH_NOT_FOUND);
}

}  // namespace kiln_error_set
