// Windows half of token_map_file.hpp: CreateFileW for reading, shared with
// other readers only, so that nobody writes, renames or deletes the file
// while it is read; then ReadFile to the end.

#include "token_map_file.hpp"

#include <windows.h>

namespace kiln_credential {

std::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path) {
  using kiln_error_set::IoError;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(ReadFailure{ReadStep::kOpen, IoError::last_os_error()});
  }

  std::string content;
  // The size is only a hint for the first allocation.
  if (LARGE_INTEGER size{}; ::GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buffer[16 * 1024];
  for (;;) {
    DWORD count = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &count, nullptr)) {
      ReadFailure failure{ReadStep::kRead, IoError::last_os_error()};
      ::CloseHandle(file);
      return std::unexpected(std::move(failure));
    }
    if (count == 0) break;
    content.append(buffer, count);
  }
  ::CloseHandle(file);
  return content;
}

}  // namespace kiln_credential
