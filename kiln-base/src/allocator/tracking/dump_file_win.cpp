// Windows half of dump_file.hpp: CreateFileW without following a reparse
// point, and WriteFile, on a handle that the writer thread keeps until the
// process ends. The file is shared for
// reading, writing and deletion, so that other processes can follow the
// dump while it grows, or remove it.

#include "dump_file.hpp"

#include <windows.h>

#include <string>

#include "kiln_base/allocator.hpp"

namespace kiln_base::allocator {

std::optional<DumpFile> open_dump_file() noexcept {
  // The name is ASCII; widened by hand, since nothing here may allocate
  // through the entry points.
  wchar_t name[64] = {};
  const std::size_t length = std::char_traits<char>::length(kAllocationDumpName);
  if (length >= std::size(name)) return std::nullopt;
  for (std::size_t i = 0; i < length; ++i) name[i] = static_cast<wchar_t>(kAllocationDumpName[i]);
  // Not inheritable: a program started from here has no business with it.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction in the
  // dump's place itself, which is then refused before anything is written:
  // following it would overwrite whatever it names. OPEN_ALWAYS, not
  // CREATE_ALWAYS, so that nothing is emptied before that check.
  // FILE_READ_ATTRIBUTES lets the attributes be asked for.
  HANDLE file = ::CreateFileW(name, GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      !::SetEndOfFile(file)) {
    ::CloseHandle(file);
    return std::nullopt;
  }
  return DumpFile{reinterpret_cast<std::intptr_t>(file)};
}

bool write_dump_bytes(DumpFile file, std::span<const std::byte> bytes) noexcept {
  HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
  while (!bytes.empty()) {
    const DWORD piece = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), piece, &written, nullptr) || written == 0) return false;
    bytes = bytes.subspan(written);
  }
  return true;
}

}  // namespace kiln_base::allocator
