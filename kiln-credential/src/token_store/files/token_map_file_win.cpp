// Windows half of token_map_file.hpp: CreateFileW for reading, shared with
// other readers only, so that nobody writes, renames or deletes the file
// while it is read; a check that it is a file on disk; then ReadFile to the
// end. Opening never waits on Windows: a directory fails to open without
// backup semantics, and pipes and devices are turned away by their type.

#include "files/token_map_file.hpp"

#include <windows.h>

namespace kiln_credential {

std::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path, std::size_t room) {
  using kiln_error_set::IoError;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(ReadFailure{ReadStep::kOpen, IoError::last_os_error()});
  }

  BY_HANDLE_FILE_INFORMATION info{};
  const bool on_disk = ::GetFileType(file) == FILE_TYPE_DISK;
  if (!on_disk || (::GetFileInformationByHandle(file, &info) &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
    ::CloseHandle(file);
    return std::unexpected(ReadFailure{
        ReadStep::kType, not_a_regular_file(path, on_disk ? "a directory" : "a device or a pipe")});
  }

  std::string content;
  if (LARGE_INTEGER size{}; ::GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    if (static_cast<std::uint64_t>(size.QuadPart) > kMaxStoreFileSize) {
      ::CloseHandle(file);
      return std::unexpected(ReadFailure{
          ReadStep::kRefused, too_large_store_file(path, static_cast<std::uint64_t>(size.QuadPart))});
    }
    // The size is only a hint for the first allocation.
    content.reserve(static_cast<std::size_t>(size.QuadPart) + room);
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
    if (content.size() > kMaxStoreFileSize) {
      ::CloseHandle(file);
      return std::unexpected(ReadFailure{ReadStep::kRefused, too_large_store_file(path, content.size())});
    }
  }
  ::CloseHandle(file);
  return content;
}

std::expected<void, kiln_error_set::IoError> refuse_special_file(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // Nothing there, or no answer: what comes next reports the failure.
  if (attributes == INVALID_FILE_ATTRIBUTES) return {};
  // A symbolic link or junction is replaced itself, as on POSIX.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {};
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(not_a_regular_file(path, "a directory"));
  }
  return {};
}

}  // namespace kiln_credential
