// POSIX half of replace_file.hpp: the target's type checked with lstat,
// leftover temporary files removed through the directory's descriptor,
// mkostemp beside the target, owner, group and mode set with fchown and
// fchmod, write, fsync, close, rename, then fsync of the directory.

#include "files/replace_file.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/token_map_file.hpp"

#include <string>
#include <utility>

namespace kiln_credential {
namespace {

using kiln_error_set::IoError;

// The temporary file until it has been renamed over the target: closed and
// removed on every way out that does not get that far.
class TemporaryFile {
 public:
  TemporaryFile(int descriptor, std::string path)
      : descriptor_(descriptor), path_(std::move(path)) {}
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

// Makes the rename durable. A file system that cannot flush a directory
// (EINVAL) offers nothing more to wait for, so that is no failure.
std::expected<void, IoError> flush_directory(const std::filesystem::path& directory) {
  const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(IoError::last_os_error());
  if (fsync_retrying(descriptor) != 0 && errno != EINVAL) {
    auto error = IoError::last_os_error();
    ::close(descriptor);
    return std::unexpected(std::move(error));
  }
  ::close(descriptor);
  return {};
}

// Removes the regular files in `directory` that are named as temporary
// files of `target_name`. Names are looked at and removed relative to the
// directory's descriptor, and the type is taken without following a link,
// so a link is never followed and never removed; unlinkat removes a name,
// never what a link points to.
void remove_leftover_temporaries(const std::filesystem::path& directory,
                                 const std::filesystem::path& target_name) {
  const int directory_descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_descriptor < 0) return;
  DIR* listing = ::fdopendir(directory_descriptor);
  if (listing == nullptr) {
    ::close(directory_descriptor);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_temporary_name_of(target_name, entry->d_name)) continue;
    struct stat info {};
    if (::fstatat(directory_descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    static_cast<void>(::unlinkat(directory_descriptor, entry->d_name, 0));
  }
  // Closes the directory's descriptor too.
  ::closedir(listing);
}

// Gives the temporary file the owner and group of the regular file it
// replaces, then mode 0600 (mkostemp's 0600 is cut by the umask).
std::expected<void, IoError> match_replaced_file(const std::filesystem::path& target, int descriptor) {
  struct stat replaced {};
  if (::lstat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
    struct stat temporary {};
    if (::fstat(descriptor, &temporary) != 0) return std::unexpected(IoError::last_os_error());
    const bool differs = temporary.st_uid != replaced.st_uid || temporary.st_gid != replaced.st_gid;
    // EPERM: this process may not give the file away, which only matters
    // where another user's file is replaced; the new file is then ours.
    if (differs && ::fchown(descriptor, replaced.st_uid, replaced.st_gid) != 0 && errno != EPERM) {
      return std::unexpected(IoError::last_os_error());
    }
  }
  // After the change of owner, which may clear mode bits.
  if (::fchmod(descriptor, 0600) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace

std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target,
                                                 std::span<const std::byte> content) {
  if (auto checked = refuse_special_file(target); !checked) {
    return replace_failure(ReplaceStep::kCheckTarget, std::move(checked.error()));
  }
  auto directory = target.parent_path();
  if (directory.empty()) directory = ".";
  // Before this replace's own temporary file exists, which has such a name.
  remove_leftover_temporaries(directory, target.filename());

  std::string pattern = target.native() + ".tmp-XXXXXX";
  // mkostemp creates the file exclusively under a fresh name.
  const int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (descriptor < 0) return replace_failure(ReplaceStep::kCreateTemporary, IoError::last_os_error());
  TemporaryFile temporary(descriptor, std::move(pattern));

  if (auto matched = match_replaced_file(target, temporary.descriptor()); !matched) {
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

  if (auto flushed = flush_directory(directory); !flushed) {
    return replace_failure(ReplaceStep::kFlushDirectory, std::move(flushed.error()));
  }
  return {};
}

}  // namespace kiln_credential
