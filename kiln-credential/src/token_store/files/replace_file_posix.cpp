// POSIX half of replace_file.hpp: the target's type checked with lstat, the
// directory opened once for the whole replace (its listing scanned for
// leftover temporary files, which are removed through its descriptor, and
// the descriptor flushed after the rename), mkostemp beside the target,
// owner and group set with fchown and the mode with fchmod where they
// differ, write, fsync, close, rename.

#include "files/replace_file.hpp"

#include <cerrno>
#include <dirent.h>  // getdents64, struct dirent64
#include <fcntl.h>
#include <limits.h>  // NAME_MAX
#include <stddef.h>  // offsetof
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/file_kind_posix.hpp"
#include "files/token_map_file.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace kiln_credential {
namespace {

using kiln_error_set::IoError;

// The temporary file until it has been renamed over the target: closed and
// removed on every way out that does not get that far.
class TemporaryFile {
 public:
  TemporaryFile(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}
  ~TemporaryFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  [[nodiscard]] int descriptor() const noexcept { return descriptor_; }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // Closes the file, reporting what close reports: some file systems (NFS
  // among them) only tell of a failed write here.
  [[nodiscard]] bool close() noexcept {
    const int result = ::close(std::exchange(descriptor_, -1));
    // Linux releases the descriptor even when close is interrupted, and the
    // data has been flushed already, so EINTR is no failure.
    return result == 0 || errno == EINTR;
  }

  // The file is the target now and must stay.
  void keep() noexcept { path_.clear(); }

 private:
  int descriptor_;
  std::string path_;
};

std::expected<void, IoError> write_all(int descriptor, std::span<const std::byte> content) {
  while (!content.empty()) {
    const ssize_t written = ::write(descriptor, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (written == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    content = content.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

int fsync_retrying(int descriptor) {
  int result = 0;
  do {
    result = ::fsync(descriptor);
  } while (result != 0 && errno == EINTR);
  return result;
}

// The target's directory, open for the whole replace: the scan for leftover
// temporary files reads it, and the flush after the rename goes through it.
// When it cannot be opened the replace still goes on (nothing is scanned),
// and the flush reports why it could not be opened.
class Directory {
 public:
  explicit Directory(const char* path)
      : descriptor_(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        open_error_(descriptor_ < 0 ? errno : 0) {}
  ~Directory() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  [[nodiscard]] int descriptor() const noexcept { return descriptor_; }

  // Makes the rename durable. A file system that cannot flush a directory
  // (EINVAL) offers nothing more to wait for, so that is no failure.
  [[nodiscard]] std::expected<void, IoError> flush() const {
    if (descriptor_ < 0) return std::unexpected(IoError::from_os(open_error_));
    if (fsync_retrying(descriptor_) != 0 && errno != EINVAL) {
      return std::unexpected(IoError::last_os_error());
    }
    return {};
  }

 private:
  int descriptor_;
  int open_error_;
};

// The longest entry getdents64 can return: its fixed part, a name of
// NAME_MAX bytes and the terminating NUL, rounded up to 8 bytes.
constexpr std::size_t kLongestEntry = (offsetof(struct dirent64, d_name) + NAME_MAX + 1 + 7) / 8 * 8;

// Removes the regular files in the directory that are named as temporary
// files of `target_name`. The listing is read straight from the descriptor
// (getdents64: no stream to set up, and the descriptor stays open for the
// flush). Names are looked at and removed relative to the directory's
// descriptor, and the type is taken without following a link, so a link is
// never followed and never removed; unlinkat removes a name, never what a
// link points to. A listing that cannot be read is left alone: leftovers
// are only wasted space. For the same reason a batch that left room for the
// longest entry is taken as the end of the listing, without the call that
// would return nothing: the kernel fills the buffer while entries remain,
// and a file system that stops short at worst keeps a leftover until the
// next replace.
void remove_leftover_temporaries(const Directory& directory, std::string_view target_name) {
  const int descriptor = directory.descriptor();
  if (descriptor < 0) return;
  const std::string prefix = temporary_name_prefix(target_name);
  alignas(struct dirent64) char listing[4 * 1024];
  for (;;) {
    const ssize_t count = ::getdents64(descriptor, listing, sizeof listing);
    if (count <= 0) return;
    for (ssize_t offset = 0; offset < count;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(listing + offset);
      offset += entry->d_reclen;
      if (!is_temporary_name(prefix, entry->d_name)) continue;
      struct stat info {};
      if (::fstatat(descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(info.st_mode)) continue;
      static_cast<void>(::unlinkat(descriptor, entry->d_name, 0));
    }
    if (static_cast<std::size_t>(count) + kLongestEntry <= sizeof listing) return;
  }
}

// Gives the temporary file the owner and group of the regular file it
// replaces (`replaced`, null when nothing or a link is at the target), then
// mode 0600 (mkostemp's 0600 is cut by the umask). Each is changed only
// where the file has something else: with the usual umask and a target of
// the user's own, the fstat is the only call.
std::expected<void, IoError> match_replaced_file(const struct stat* replaced, int descriptor) {
  struct stat temporary {};
  if (::fstat(descriptor, &temporary) != 0) return std::unexpected(IoError::last_os_error());
  if (replaced != nullptr && (temporary.st_uid != replaced->st_uid || temporary.st_gid != replaced->st_gid)) {
    // EPERM: this process may not give the file away, which only matters
    // where another user's file is replaced; the new file is then ours.
    if (::fchown(descriptor, replaced->st_uid, replaced->st_gid) != 0 && errno != EPERM) {
      return std::unexpected(IoError::last_os_error());
    }
  }
  // A change of owner clears only the set-user and set-group bits, which
  // mkostemp never sets, so the mode read before it still holds.
  if ((temporary.st_mode & 07777) != 0600 && ::fchmod(descriptor, 0600) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

}  // namespace

std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target,
                                                 std::span<const std::byte> content) {
  // One look at the target serves the refusal and, for a regular file, the
  // owner to give the new one. Failing to look is no verdict: the steps that
  // follow meet the same failure and report it.
  struct stat target_info {};
  const bool looked = ::lstat(target.c_str(), &target_info) == 0;
  if (looked && !S_ISREG(target_info.st_mode) && !S_ISLNK(target_info.st_mode)) {
    return replace_failure(ReplaceStep::kCheckTarget,
                           not_a_regular_file(target, file_kind(target_info.st_mode)));
  }
  const struct stat* replaced = looked && S_ISREG(target_info.st_mode) ? &target_info : nullptr;

  // The directory and the name, taken from the text as it is (as
  // parent_path and filename would give them, without making paths).
  const std::string& text = target.native();
  const std::size_t slash = text.find_last_of('/');
  const std::string directory_path = slash == std::string::npos ? std::string(".")
                                     : slash == 0               ? std::string("/")
                                                                : text.substr(0, slash);
  const std::string_view target_name =
      slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
  const Directory directory(directory_path.c_str());
  // Before this replace's own temporary file exists, which has such a name.
  remove_leftover_temporaries(directory, target_name);

  std::string pattern = target.native() + ".tmp-XXXXXX";
  // mkostemp creates the file exclusively under a fresh name.
  const int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (descriptor < 0) return replace_failure(ReplaceStep::kCreateTemporary, IoError::last_os_error());
  TemporaryFile temporary(descriptor, std::move(pattern));

  if (auto matched = match_replaced_file(replaced, temporary.descriptor()); !matched) {
    return replace_failure(ReplaceStep::kSetOwner, std::move(matched.error()));
  }

  if (auto written = write_all(temporary.descriptor(), content); !written) {
    return replace_failure(ReplaceStep::kWrite, std::move(written.error()));
  }
  // The data must be on disk before the rename makes it the target, or a
  // power cut could leave the target renamed but empty.
  if (fsync_retrying(temporary.descriptor()) != 0) {
    return replace_failure(ReplaceStep::kFlush, IoError::last_os_error());
  }
  if (!temporary.close()) return replace_failure(ReplaceStep::kWrite, IoError::last_os_error());
  if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
    return replace_failure(ReplaceStep::kRename, IoError::last_os_error());
  }
  temporary.keep();

  if (auto flushed = directory.flush(); !flushed) {
    return replace_failure(ReplaceStep::kFlushDirectory, std::move(flushed.error()));
  }
  return {};
}

}  // namespace kiln_credential
