// Windows half of environment.hpp: the process environment block through
// the wide-character calls. Names and values are UTF-16 there; a value that
// is not valid UTF-16 counts as unset.
//
// The C runtime keeps its own copy of the environment, taken at start-up:
// values set here are seen by GetEnvironmentVariableW (and so by read_env
// and by child processes), not by the runtime's getenv.

#include "kiln_base/environment.hpp"

#include <windows.h>

#include <vector>

#include "kiln_base/wide_text_win.hpp"

namespace kiln_base {

std::optional<std::string> read_env(std::string_view name) {
  const auto wide_name = wide_from_utf8(name);
  if (!wide_name || wide_name->empty()) return std::nullopt;
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD result =
        ::GetEnvironmentVariableW(wide_name->c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (result == 0) {
      // Zero is also the length of an empty value; only the error code tells them apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A result at least the buffer's size is the size needed, terminator included.
    if (result < buffer.size()) return utf8_from_wide(std::wstring_view(buffer.data(), result));
    buffer.resize(result);
  }
}

bool set_env(std::string_view name, std::string_view value) {
  const std::wstring wide_name = wide_from_bytes(name);
  if (wide_name.empty() || wide_name.find(L'=') != std::wstring::npos) return false;
  return ::SetEnvironmentVariableW(wide_name.c_str(), wide_from_bytes(value).c_str()) != 0;
}

bool unset_env(std::string_view name) {
  const std::wstring wide_name = wide_from_bytes(name);
  if (wide_name.empty() || wide_name.find(L'=') != std::wstring::npos) return false;
  if (::SetEnvironmentVariableW(wide_name.c_str(), nullptr) != 0) return true;
  // Removing a variable that is not there leaves the environment as asked.
  return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace kiln_base
