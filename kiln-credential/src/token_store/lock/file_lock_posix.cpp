// POSIX half of file_lock_platform.hpp, for Linux: realpath, open(2) and
// open-file-description locks, which belong to one open of the file rather
// than to the process, so two opens in one process exclude each other.

#include "lock/file_lock_platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace kiln_credential::file_lock_platform {
namespace {

constexpr mode_t kLockFileMode = 0600;

struct flock whole_file(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  // Length 0: up to the end of the file, however far it grows.
  range.l_len = 0;
  // Must be 0 for open-file-description locks.
  range.l_pid = 0;
  return range;
}

int descriptor(NativeHandle handle) { return static_cast<int>(handle); }

}  // namespace

std::expected<std::filesystem::path, kiln_error_set::IoError> canonical_directory(
    const std::filesystem::path& directory) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(directory.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(kiln_error_set::IoError::last_os_error());
  return std::filesystem::path(resolved.get());
}

std::expected<NativeHandle, kiln_error_set::IoError> open_lock_file(const std::filesystem::path& path,
                                                                    OpenMode mode) {
  // An OFD write lock needs a descriptor open for writing, so even the open
  // of an existing lock file asks for it; it just neither creates nor
  // truncates. A lock file that is a symbolic link fails with ELOOP instead
  // of being followed: whoever may write the store's directory could
  // otherwise make us create or empty a file anywhere we may write.
  int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
  if (mode == OpenMode::kCreateOrTruncate) flags |= O_CREAT | O_TRUNC;
  const int fd = ::open(path.c_str(), flags, kLockFileMode);
  if (fd < 0) return std::unexpected(kiln_error_set::IoError::last_os_error());
  return NativeHandle{fd};
}

std::expected<void, kiln_error_set::IoError> lock_whole_file(NativeHandle handle) {
  struct flock range = whole_file(F_WRLCK);
  // The wait is in the kernel; a signal only interrupts it, so wait again.
  while (::fcntl(descriptor(handle), F_OFD_SETLKW, &range) == -1) {
    if (errno != EINTR) return std::unexpected(kiln_error_set::IoError::last_os_error());
  }
  return {};
}

std::expected<bool, kiln_error_set::IoError> try_lock_whole_file(NativeHandle handle) {
  struct flock range = whole_file(F_WRLCK);
  while (::fcntl(descriptor(handle), F_OFD_SETLK, &range) == -1) {
    if (errno == EAGAIN || errno == EACCES) return false;
    if (errno != EINTR) return std::unexpected(kiln_error_set::IoError::last_os_error());
  }
  return true;
}

void unlock_and_close(NativeHandle handle) noexcept {
  struct flock range = whole_file(F_UNLCK);
  static_cast<void>(::fcntl(descriptor(handle), F_OFD_SETLK, &range));
  close_handle(handle);
}

void close_handle(NativeHandle handle) noexcept {
  // Linux releases the descriptor even when close reports an error; a
  // retry could close a descriptor another thread has just been given.
  static_cast<void>(::close(descriptor(handle)));
}

void pause_before_second_pass() noexcept {
  struct timespec remaining {
    0, 10'000'000
  };
  while (::nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

}  // namespace kiln_credential::file_lock_platform
