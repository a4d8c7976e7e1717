// Windows half of file_lock_platform.hpp: the directory's final path from
// GetFinalPathNameByHandleW, lock files opened with every sharing mode, and
// LockFileEx over the whole file, which excludes every other handle of the
// file, those of this process included, and which the system drops when its
// holder ends.

#include "lock/file_lock_platform.hpp"

#include <windows.h>

#include <string>

namespace kiln_credential::file_lock_platform {
namespace {

// The whole file: offset 0, length 0xFFFFFFFF'FFFFFFFF.
constexpr DWORD kWholeLow = 0xFFFFFFFF;
constexpr DWORD kWholeHigh = 0xFFFFFFFF;

// Others may read, write and delete (or rename) the lock file while it is
// open here; the lock, not the sharing mode, is what excludes them.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE native(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

std::expected<std::filesystem::path, kiln_error_set::IoError> canonical_directory(
    const std::filesystem::path& directory) {
  // A bare file name has no directory to resolve.
  if (directory.empty()) return std::unexpected(kiln_error_set::IoError::from_os(ERROR_PATH_NOT_FOUND));
  // No access rights are needed to ask for the name; backup semantics is
  // what lets CreateFileW open a directory at all.
  HANDLE handle = ::CreateFileW(directory.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(kiln_error_set::IoError::last_os_error());

  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(handle, final_path.data(), static_cast<DWORD>(final_path.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      auto error = kiln_error_set::IoError::last_os_error();
      ::CloseHandle(handle);
      return std::unexpected(std::move(error));
    }
    // Too small a buffer: the result is the size needed, terminator included.
    if (length >= final_path.size()) {
      final_path.resize(length);
      continue;
    }
    final_path.resize(length);
    break;
  }
  ::CloseHandle(handle);
  return std::filesystem::path(std::move(final_path));
}

std::expected<NativeHandle, kiln_error_set::IoError> open_lock_file(const std::filesystem::path& path,
                                                                    OpenMode mode) {
  // The first pass only reads, so an existing lock file keeps whatever it
  // holds; LockFileEx needs no more than read access. The second opens or
  // creates without truncating, so that a reparse point found there is
  // refused before anything is done to it, and empties an existing file
  // only after that check.
  const DWORD access = mode == OpenMode::kExisting ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const DWORD disposition = mode == OpenMode::kExisting ? OPEN_EXISTING : OPEN_ALWAYS;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself
  // instead of what it points to.
  HANDLE handle = ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(kiln_error_set::IoError::last_os_error());
  const bool existed = mode == OpenMode::kCreateOrTruncate && ::GetLastError() == ERROR_ALREADY_EXISTS;

  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    auto error = kiln_error_set::IoError::last_os_error();
    ::CloseHandle(handle);
    return std::unexpected(std::move(error));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(handle);
    return std::unexpected(kiln_error_set::IoError::other(
        "it is a symbolic link or another reparse point, which is not followed"));
  }
  if (existed && !::SetEndOfFile(handle)) {
    auto error = kiln_error_set::IoError::last_os_error();
    ::CloseHandle(handle);
    return std::unexpected(std::move(error));
  }
  return reinterpret_cast<NativeHandle>(handle);
}

std::expected<void, kiln_error_set::IoError> lock_whole_file(NativeHandle handle) {
  // A synchronous handle and no LOCKFILE_FAIL_IMMEDIATELY: the call returns
  // once the lock is granted, or failed.
  OVERLAPPED at_start{};
  if (!::LockFileEx(native(handle), LOCKFILE_EXCLUSIVE_LOCK, 0, kWholeLow, kWholeHigh, &at_start)) {
    return std::unexpected(kiln_error_set::IoError::last_os_error());
  }
  return {};
}

std::expected<bool, kiln_error_set::IoError> try_lock_whole_file(NativeHandle handle) {
  OVERLAPPED at_start{};
  if (::LockFileEx(native(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kWholeLow,
                   kWholeHigh, &at_start)) {
    return true;
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION) return false;
  return std::unexpected(kiln_error_set::IoError::from_os(static_cast<std::int32_t>(code)));
}

void unlock_and_close(NativeHandle handle) noexcept {
  static_cast<void>(::UnlockFile(native(handle), 0, 0, kWholeLow, kWholeHigh));
  close_handle(handle);
}

void close_handle(NativeHandle handle) noexcept { static_cast<void>(::CloseHandle(native(handle))); }

void pause_before_second_pass() noexcept { ::Sleep(10); }

}  // namespace kiln_credential::file_lock_platform
