// Lock files: where a protected file's lock file lies, the two open passes,
// the `FileLock` guard, and the asynchronous `lock_file` and `lock_store`.

#include "kiln_credential/file_lock.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiln_base/logging.hpp"
#include "kiln_base/runtime.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "common/store_log.hpp"
#include "lock/file_lock_platform.hpp"
#include "paths/native_text.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

namespace platform = file_lock_platform;

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kNoFileName = "Acquiring file lock on path with no file";
constexpr std::string_view kLockContext = "Failed to lock store file";

struct ProtectedFile {
  std::filesystem::path directory;
  std::filesystem::path file_name;
};

// Splits a path into its parent directory and its file name, reading it the
// way a person would: a trailing separator and "." components name nothing,
// so "dir/tokens.toml/" and "dir/./tokens.toml" protect dir/tokens.toml. A
// root, "..", "." or the empty path has no file name.
std::optional<ProtectedFile> split_protected_path(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const std::filesystem::path& part : path) {
    if (part.empty()) continue;
    if (part == "." && !parts.empty()) continue;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  const std::filesystem::path& last = parts.back();
  if (last == "." || last == ".." || last.has_root_name() || last.has_root_directory()) {
    return std::nullopt;
  }
  ProtectedFile file;
  for (std::size_t index = 0; index + 1 < parts.size(); ++index) file.directory /= parts[index];
  file.file_name = last;
  return file;
}

// True when `path` is written plainly: a name at the end, no separator at
// the end or twice in a row, and no "." component. Most paths are, and for
// them split_protected_path gives what parent_path and filename give,
// without taking the path apart component by component.
bool is_plain(const std::filesystem::path& path) {
  const auto& text = path.native();
  if (text.empty() || is_separator(text.back())) return false;
  std::size_t start = 0;
  for (std::size_t index = 0; index <= text.size(); ++index) {
    const bool at_end = index == text.size();
    if (!at_end && !is_separator(text[index])) continue;
    const std::size_t length = index - start;
    // An empty component is a doubled separator, except for the root's own.
    if (length == 0 && start != 0) return false;
    if (length == 1 && text[start] == '.') return false;
    if (at_end && length == 2 && text[start] == '.' && text[start + 1] == '.') return false;
    start = index + 1;
  }
  return true;
}

// The lock file of the file `file_name` in the folder `folder` (absolute,
// as the platform resolves it): one path made from the whole text, not one
// for each piece joined.
std::filesystem::path lock_path_in(NativeText folder,
                                   std::basic_string_view<NativeText::value_type> file_name) {
  if (!folder.empty()) end_in_separator(folder);
  folder += file_name;
  for (const char c : kLockSuffix) folder += static_cast<NativeText::value_type>(c);
  return std::filesystem::path(std::move(folder));
}

// The folder part of an absolute path's text: up to its last separator, or
// that separator when it is the first character.
NativeText folder_text(const std::filesystem::path& path) {
  const NativeText& text = path.native();
  std::size_t last = text.size();
  while (last > 0 && !is_separator(text[last - 1])) --last;
  if (last == 0) return NativeText();
  return text.substr(0, last == 1 ? 1 : last - 1);
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The lock file's path once, in double quotes as it is, and the system's
// reason: `Failed to acquire lock file "/x/tokens.toml.lock": Is a directory`.
kiln_error_set::IoError acquire_failure(const std::filesystem::path& lock_path,
                                        const kiln_error_set::IoError& reason) {
  std::string message = "Failed to acquire lock file \"";
  message += path_text(lock_path);
  message += "\": ";
  reason.write_display(message);
  return kiln_error_set::IoError::other(std::move(message));
}

// Opens the lock file as it is, or else creates (or empties) it. Fails with
// the second open's error.
std::expected<platform::NativeHandle, kiln_error_set::IoError> open_once(
    const std::filesystem::path& lock_path) {
  auto handle = platform::open_lock_file(lock_path, platform::OpenMode::kExisting);
  if (handle) return handle;
  return platform::open_lock_file(lock_path, platform::OpenMode::kCreateOrTruncate);
}

// `open_once`; when that fails, once more after a short pause, in case
// another process was just creating or replacing the file. Fails with the
// last open's error.
std::expected<platform::NativeHandle, kiln_error_set::IoError> open_in_two_passes(
    const std::filesystem::path& lock_path) {
  auto handle = open_once(lock_path);
  if (handle) return handle;
  platform::pause_before_second_pass();
  return open_once(lock_path);
}

// The lock file's path for the protected file `path`.
std::expected<std::filesystem::path, kiln_error_set::IoError> lock_path_of(
    const std::filesystem::path& path) {
  const std::optional<ProtectedFile> file =
      is_plain(path) ? ProtectedFile{path.parent_path(), path.filename()} : split_protected_path(path);
  if (!file) return std::unexpected(kiln_error_set::IoError::other(std::string(kNoFileName)));

  auto directory = platform::canonical_directory(file->directory);
  if (!directory) return pass_up(directory);
  return lock_path_in(directory->native(), file->file_name.native());
}

// The lock file at `lock_path`, if it is free now: one open, no pause, no
// wait. The handle, or nothing for whatever reason.
std::optional<platform::NativeHandle> try_take(const std::filesystem::path& lock_path) {
  const auto handle = open_once(lock_path);
  if (!handle) return std::nullopt;
  const auto locked = platform::try_lock_whole_file(*handle);
  if (!locked || !*locked) {
    platform::close_handle(*handle);
    return std::nullopt;
  }
  return *handle;
}

// The lock file at `lock_path`, waiting for another holder; see
// `acquire_file_lock` for the two opens and the errors.
std::expected<platform::NativeHandle, kiln_error_set::IoError> take(const std::filesystem::path& lock_path) {
  const auto handle = open_in_two_passes(lock_path);
  if (!handle) return std::unexpected(acquire_failure(lock_path, handle.error()));
  if (auto locked = platform::lock_whole_file(*handle); !locked) {
    platform::close_handle(*handle);
    return std::unexpected(acquire_failure(lock_path, locked.error()));
  }
  return *handle;
}

}  // namespace

// Makes the lock objects of this file's functions, whose constructor is
// private to them.
struct FileLockAccess {
  static FileLock make(platform::NativeHandle handle, std::filesystem::path lock_path) noexcept {
    return FileLock(handle, std::move(lock_path));
  }
};

namespace {

// `lock_file` once the lock file's path is known: tried on the task's own
// thread first, then waited for on a blocking thread. A wait that cannot be
// made is reported with the lock file's path.
asio::awaitable<std::expected<FileLock, TokenStoreError>> lock_at(std::filesystem::path lock_path) {
  // A lock file is nearly always free, and handing the acquisition to a
  // blocking thread then costs more than the rest of taking it: the thread is
  // made, woken and joined for a lock that was there for the taking. So the
  // lock is first tried here, on the task's own thread, without waiting; only
  // when that does not get it does a blocking thread make the whole
  // acquisition, with its waits, pause and errors.
  if (const auto handle = try_take(lock_path)) co_return FileLockAccess::make(*handle, std::move(lock_path));
  // Named now: a wait that cannot even start must still say which lock file
  // it was for.
  const std::string waited_for = path_text(lock_path);
  // Submitted before the await, not inside it: g++ 12 destroys a lambda with
  // captures that is made inside a co_await expression twice.
  auto pending = kiln_base::submit_blocking([lock_path]() { return take(lock_path); });
  auto waited = co_await std::move(pending);
  if (!waited) {
    // Most often no thread could be started to wait on (a process limit).
    std::string why = "\"" + waited_for + "\" is held by another process, and waiting for it failed: ";
    waited.error().write_display(why);
    co_return std::unexpected(
        log_and_wrap(kLevelFailure, kiln_error_set::StringError(std::move(why)), kLockContext)
            .with_code(StoreErrorCode::kIo));
  }
  if (!*waited)
    co_return std::unexpected(log_and_wrap(kLevelFailure, std::move(waited->error()), kLockContext));
  co_return FileLockAccess::make(**waited, std::move(lock_path));
}

}  // namespace

std::expected<std::optional<FileLock>, kiln_error_set::IoError> try_acquire_file_lock(
    const std::filesystem::path& path) {
  auto lock_path = lock_path_of(path);
  if (!lock_path) return pass_up(lock_path);
  const auto handle = try_take(*lock_path);
  if (!handle) return std::nullopt;
  return FileLock(*handle, std::move(*lock_path));
}

std::expected<FileLock, kiln_error_set::IoError> acquire_file_lock(const std::filesystem::path& path) {
  auto lock_path = lock_path_of(path);
  if (!lock_path) return pass_up(lock_path);
  auto handle = take(*lock_path);
  if (!handle) return pass_up(handle);
  return FileLock(*handle, std::move(*lock_path));
}

asio::awaitable<std::expected<FileLock, TokenStoreError>> lock_file(std::filesystem::path path) {
  auto lock_path = lock_path_of(path);
  if (!lock_path)
    co_return std::unexpected(log_and_wrap(kLevelFailure, std::move(lock_path.error()), kLockContext));
  co_return co_await lock_at(std::move(*lock_path));
}

asio::awaitable<std::expected<HeldFileLock, TokenStoreError>> lock_file(LockLedger& ledger, LockRank rank,
                                                                        std::filesystem::path path) {
  LockMark mark = ledger.enter(rank);
  auto lock = co_await lock_file(std::move(path));
  if (!lock) co_return pass_up(lock);
  co_return HeldFileLock{std::move(mark), std::move(*lock)};
}

asio::awaitable<std::expected<HeldFileLock, TokenStoreError>> lock_file_beside(LockLedger& ledger,
                                                                               LockRank rank,
                                                                               const FileLock& neighbour,
                                                                               std::string_view file_name) {
  LockMark mark = ledger.enter(rank);
  auto lock = co_await lock_at(
      lock_path_in(folder_text(neighbour.lock_path()), std::filesystem::path(file_name).native()));
  if (!lock) co_return pass_up(lock);
  co_return HeldFileLock{std::move(mark), std::move(*lock)};
}

asio::awaitable<std::expected<FileLock, TokenStoreError>> lock_store() {
  auto path = token_map_path(PathCreation::kCreate);
  if (!path) co_return pass_up(path);
  co_return co_await lock_file(std::move(*path));
}

FileLock::FileLock(NativeHandle handle, std::filesystem::path lock_path) noexcept
    : handle_(handle), lock_path_(std::move(lock_path)) {}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), lock_path_(std::move(other.lock_path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNoHandle);
    lock_path_ = std::move(other.lock_path_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  const NativeHandle handle = std::exchange(handle_, kNoHandle);
  if (handle != kNoHandle) platform::unlock_and_close(handle);
}

}  // namespace kiln_credential
