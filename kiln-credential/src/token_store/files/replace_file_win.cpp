// Windows half of replace_file.hpp: the target's type checked by its
// attributes, leftover temporary files found with FindFirstFileW and
// removed, then a new file beside the target, written,
// flushed with FlushFileBuffers and closed, then moved over the target with
// MoveFileExW (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH). The write
// through makes the move itself reach the disk before the call returns, so
// there is no directory to flush afterwards. The temporary file takes the
// directory's inherited permissions, which under the user's profile give
// access to that user only, and belongs to the writing user: there is no
// owner to carry over as on POSIX.

#include "files/replace_file.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <string>
#include <utility>

#include "files/token_map_file.hpp"

namespace kiln_credential {
namespace {

using kiln_error_set::IoError;

// A name that is taken is tried again under another; this many in a row
// cannot all be taken unless something is wrong.
constexpr int kNameAttempts = 100;

// Another program (a virus scanner, the search indexer) may have the target
// open for a moment without letting it be replaced; the move is tried again
// this many times, this far apart, before it counts as failed.
constexpr int kMoveAttempts = 5;
constexpr DWORD kMoveRetryMilliseconds = 20;

// The temporary file until it has been moved over the target: closed and
// removed on every way out that does not get that far.
class TemporaryFile {
 public:
  TemporaryFile(HANDLE handle, std::wstring path) : handle_(handle), path_(std::move(path)) {}
  ~TemporaryFile() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }
  TemporaryFile(TemporaryFile&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)), path_(std::move(other.path_)) {
    other.path_.clear();
  }
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  [[nodiscard]] HANDLE handle() const noexcept { return handle_; }
  [[nodiscard]] const std::wstring& path() const noexcept { return path_; }

  [[nodiscard]] bool close() noexcept {
    return ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0;
  }

  // The file is the target now and must stay.
  void keep() noexcept { path_.clear(); }

 private:
  HANDLE handle_;
  std::wstring path_;
};

// Six characters from the system's random source, as mkstemp would pick.
std::wstring random_suffix() {
  constexpr wchar_t kAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  static_cast<void>(::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG));
  // Should the generator fail, the time still varies the name; CREATE_NEW
  // keeps a clash from doing harm either way.
  const ULONGLONG now = ::GetTickCount64();
  std::wstring suffix;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    suffix += kAlphabet[(bytes[i] ^ static_cast<unsigned char>(now >> (8 * i))) % 62];
  }
  return suffix;
}

std::expected<TemporaryFile, IoError> create_temporary(const std::filesystem::path& target) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::wstring path = target.native() + L".tmp-" + random_suffix();
    // Not shared while it is written: nobody has any business with it yet.
    HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return TemporaryFile(handle, std::move(path));
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return std::unexpected(IoError::from_os(static_cast<std::int32_t>(error)));
    }
  }
  return std::unexpected(IoError::from_os(ERROR_FILE_EXISTS));
}

std::expected<void, IoError> write_all(HANDLE handle, std::span<const std::byte> content) {
  while (!content.empty()) {
    // WriteFile takes a 32-bit count.
    const DWORD piece = content.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(content.size());
    DWORD written = 0;
    if (!::WriteFile(handle, content.data(), piece, &written, nullptr)) {
      return std::unexpected(IoError::last_os_error());
    }
    if (written == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    content = content.subspan(written);
  }
  return {};
}

bool is_transient_sharing_failure(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Removes the files beside `target` that are named as its temporary files.
// Directories and reparse points of such a name are left alone, so no link
// is followed or removed.
void remove_leftover_temporaries(const std::filesystem::path& target) {
  const std::filesystem::path target_name = target.filename();
  const std::filesystem::path directory = target.parent_path();
  const std::wstring pattern = target.native() + L".tmp-*";
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    // The pattern also matches short (8.3) names; the long name decides.
    if (!is_temporary_name_of(target_name, found.cFileName)) continue;
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    static_cast<void>(::DeleteFileW((directory / found.cFileName).c_str()));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

}  // namespace

std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target,
                                                 std::span<const std::byte> content) {
  if (auto checked = refuse_special_file(target); !checked) {
    return replace_failure(ReplaceStep::kCheckTarget, std::move(checked.error()));
  }
  // Before this replace's own temporary file exists, which has such a name.
  remove_leftover_temporaries(target);

  auto temporary = create_temporary(target);
  if (!temporary) return replace_failure(ReplaceStep::kCreateTemporary, std::move(temporary.error()));

  if (auto written = write_all(temporary->handle(), content); !written) {
    return replace_failure(ReplaceStep::kWrite, std::move(written.error()));
  }
  // The data must be on disk before the move makes it the target, or a power
  // cut could leave the target moved but empty.
  if (!::FlushFileBuffers(temporary->handle()))
    return replace_failure(ReplaceStep::kFlush, IoError::last_os_error());
  if (!temporary->close()) return replace_failure(ReplaceStep::kWrite, IoError::last_os_error());

  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(temporary->path().c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (attempt == kMoveAttempts || !is_transient_sharing_failure(error)) {
      return replace_failure(ReplaceStep::kRename, IoError::from_os(static_cast<std::int32_t>(error)));
    }
    ::Sleep(kMoveRetryMilliseconds);
  }
  temporary->keep();
  return {};
}

}  // namespace kiln_credential
