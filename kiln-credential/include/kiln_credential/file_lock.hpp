#pragma once
// Lock files: the cross-process locks that keep every kiln tool from reading
// or writing the store's files while another one does.
//
// Each protected file P has a companion lock file: the canonical form of P's
// parent directory (links followed), joined with P's file name and ".lock";
// tokens.toml is guarded by tokens.toml.lock, sec-kiln_encryption_key by
// sec-kiln_encryption_key.lock. Because the directory is canonical, every
// spelling of it (relative or absolute, through a link or not) leads to the
// same lock file. The lock file is created empty when missing, nothing is
// ever written to it, and it stays on disk after release. A symbolic link
// (on Windows, any reparse point) in the lock file's place is refused, not
// followed: whoever may write the store's directory could otherwise make a
// seed create or empty a file wherever the seed may write.
//
// Holding the lock is an exclusive operating-system lock over the whole lock
// file. It is advisory: it protects P only because every reader and writer of
// the store takes it first. The usual sequence, inside a task:
//
//   auto lock = co_await kiln_credential::lock_store();   // waits, suspended
//   if (!lock) co_return std::unexpected(std::move(lock.error()));
//   ... read, change and write tokens.toml ...
//   // `lock` is released when it goes out of scope, on every path.
//
// Platforms:
// - Linux: the directory is made canonical with realpath; the lock is an
//   open-file-description lock (`F_OFD_SETLKW`, write lock from offset 0 to
//   the end and beyond), on a lock file opened with O_NOFOLLOW. It excludes
//   other processes and other handles of the same process alike, waits
//   until granted, and is dropped by the kernel when its holder dies. Lock files are created with mode 0600.
//   An exclusive lock needs a descriptor open for writing, so a lock file
//   this user may read but not write cannot be locked.
// - Windows: the directory's final path comes from GetFinalPathNameByHandleW
//   (in its \\?\ form); the lock file is opened with
//   FILE_FLAG_OPEN_REPARSE_POINT and refused when it is a reparse point; the
//   lock is `LockFileEx` with LOCKFILE_EXCLUSIVE_LOCK over the whole file,
//   which has the same properties.
//
// Order: the two lock files of the store nest with the key slot and the
// token map slot in the one order stated in lock_order.hpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kiln_credential/lock_order.hpp"
#include "kiln_credential/store_error.hpp"
#include "kiln_error_set/io_error.hpp"

namespace kiln_credential {

class FileLock;

// Takes the lock file of `path` (the protected file, which need not exist),
// blocking the calling thread for as long as another holder keeps it. Never
// call it on a task's thread: `lock_file` moves the wait to a blocking thread.
//
// Fails with an I/O error of kind "other":
// - "Acquiring file lock on path with no file" when `path` has no file name
//   (it is a root, ends in "..", or is empty);
// - "Failed to acquire lock file \"{}\": {}" with the lock file's path once,
//   between double quotes as it is, and the system's reason (the last open's
//   or the lock call's), when the lock file can be neither opened nor
//   created after a second try 10 ms after the first, or when the lock call
//   fails. A lock file that is a symbolic link is never followed and fails
//   this way: `Failed to acquire lock file "/x/tokens.toml.lock": Too many
//   levels of symbolic links` on Linux;
// and with the operating-system error itself when the parent directory does
// not exist or cannot be resolved (a bare file name has an empty parent,
// which never resolves).
[[nodiscard]] std::expected<FileLock, kiln_error_set::IoError> acquire_file_lock(
    const std::filesystem::path& path);

// Takes the lock file of `path` only if that needs no wait: one open (the
// lock file as it is, else created), no pause, and the lock only if it is
// free now. Returns the lock, or nothing when it cannot be had at once for
// whatever reason (held elsewhere, or the open or the lock call failed): the
// caller then makes the whole acquisition with `acquire_file_lock`, which
// reports those failures. Fails, as `acquire_file_lock` does, only when
// `path` has no file name or its parent directory cannot be resolved. Never
// waits on another holder, so a task's thread may call it.
[[nodiscard]] std::expected<std::optional<FileLock>, kiln_error_set::IoError> try_acquire_file_lock(
    const std::filesystem::path& path);

// Takes the lock file of `path`: first `try_acquire_file_lock` on the task's
// own thread, and when that does not get it at once, `acquire_file_lock` on
// a blocking thread of the calling task's runtime (see
// kiln_base::submit_blocking); the task is suspended meanwhile and its
// thread serves other tasks. `path` is copied at once.
//
// Fails with an `Internal` error with the context "Failed to lock store
// file", logged at level 4 as "Failed to lock store file: {}": over the I/O
// error of `acquire_file_lock`, or, when the wait itself could not be made
// (most often no thread could be started for it), over a message that
// names the lock file and the cause: `"/x/tokens.toml.lock" is held by
// another process, and waiting for it failed: task was cancelled: ...`.
[[nodiscard]] asio::awaitable<std::expected<FileLock, TokenStoreError>> lock_file(std::filesystem::path path);

// The lock of the token map: `lock_file` on `token_map_path(PathCreation::kCreate)`,
// which creates the base directory when needed. An error of the path lookup
// is returned unchanged, without a record of its own.
[[nodiscard]] asio::awaitable<std::expected<FileLock, TokenStoreError>> lock_store();

// A held lock file. Move-only, with one owner; released when the owner calls
// `release` or destroys it, also when it never reached an owner (a task that
// was abandoned after the acquisition finished). Releasing unlocks (ignoring
// a failure) and closes the lock file; closing alone would drop the lock too.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  // Releases the lock this one held, then takes over `other`'s.
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Releases the lock now; afterwards the object holds nothing.
  void release() noexcept;

  [[nodiscard]] bool held() const noexcept { return handle_ != kNoHandle; }

  // The lock file's path, canonical as described above.
  [[nodiscard]] const std::filesystem::path& lock_path() const noexcept { return lock_path_; }

 private:
  friend std::expected<FileLock, kiln_error_set::IoError> acquire_file_lock(
      const std::filesystem::path& path);
  friend std::expected<std::optional<FileLock>, kiln_error_set::IoError> try_acquire_file_lock(
      const std::filesystem::path& path);
  friend struct FileLockAccess;

  // A file descriptor on POSIX, a HANDLE on Windows; -1 is invalid on both.
  using NativeHandle = std::intptr_t;
  static constexpr NativeHandle kNoHandle = -1;

  FileLock(NativeHandle handle, std::filesystem::path lock_path) noexcept;

  NativeHandle handle_;
  std::filesystem::path lock_path_;
};

// A lock file held by one operation, together with its place in that
// operation's lock order (lock_order.hpp). The mark is declared first, so
// it leaves the ledger only after the lock is released.
struct HeldFileLock {
  LockMark mark;
  FileLock lock;
};

// `lock_file`, with `rank` entered in `ledger` before the wait, so that an
// acquisition out of the store's order is caught (in a debug build) before
// it can wait for ever.
[[nodiscard]] asio::awaitable<std::expected<HeldFileLock, TokenStoreError>> lock_file(
    LockLedger& ledger, LockRank rank, std::filesystem::path path);

// The ranked `lock_file` for the file named `file_name` in the folder of the
// file whose lock `neighbour` is: its lock file lies in the same folder,
// whose canonical path `neighbour.lock_path()` holds already, so the folder
// is not resolved a second time. For the second lock file of a store, taken
// while the first is held. Fails as `lock_file` does once the path is known.
[[nodiscard]] asio::awaitable<std::expected<HeldFileLock, TokenStoreError>> lock_file_beside(
    LockLedger& ledger, LockRank rank, const FileLock& neighbour, std::string_view file_name);

}  // namespace kiln_credential
