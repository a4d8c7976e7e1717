// POSIX half of token_map_file.hpp: open without waiting, check the type,
// size and owner with fstat, read to the end straight into the result,
// close. POSIX has no sharing modes; the lock file the caller holds keeps
// kiln writers away.

#include "files/token_map_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "files/file_kind_posix.hpp"

namespace kiln_credential {
namespace {

using kiln_error_set::IoError;

}  // namespace

std::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path, std::size_t room) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer. It changes nothing for a regular file, the only kind read here.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) return std::unexpected(ReadFailure{ReadStep::kOpen, IoError::last_os_error()});

  struct stat info {};
  if (::fstat(descriptor, &info) != 0) {
    ReadFailure failure{ReadStep::kRead, IoError::last_os_error()};
    ::close(descriptor);
    return std::unexpected(std::move(failure));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(descriptor);
    return std::unexpected(ReadFailure{ReadStep::kType, not_a_regular_file(path, file_kind(info.st_mode))});
  }

  const auto refuse = [&](IoError error) {
    ::close(descriptor);
    return std::unexpected(ReadFailure{ReadStep::kRefused, std::move(error)});
  };
  if (static_cast<std::uint64_t>(info.st_size) > kMaxStoreFileSize) {
    return refuse(too_large_store_file(path, static_cast<std::uint64_t>(info.st_size)));
  }
  const uid_t me = ::geteuid();
  if (info.st_uid != me && folder_owner(path) != info.st_uid) {
    return refuse(IoError::other(fmt::format(
        "\"{}\" belongs to uid {}, neither to this user (uid {}) nor to the owner of its folder; a "
        "file someone else controls is neither read nor rewritten: move it away, or give it to its "
        "rightful owner with chown",
        path.string(), info.st_uid, me)));
  }

  // The file is read straight into the string, sized from fstat with one
  // byte to spare (and the caller's room), and not filled with zeros first.
  // A regular file gives fewer bytes than asked only at its end, so a read
  // that comes short once the fstat size is reached ends the file without a
  // further read that returns nothing. The size is only a hint: a file that
  // grew is read on to its end.
  const auto expected_size = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  std::string content;
  std::size_t filled = 0;
  bool done = false;
  int read_error = 0;
  // Reads into the string until `size` bytes are there, the file ends or a
  // read fails. The size handed to the callback is not used: the C++ library
  // of GCC 12 hands over the grown capacity there instead of the size asked.
  std::size_t size = expected_size + 1 + room;
  const auto read_into = [&](char* data, std::size_t) {
    while (filled < size) {
      const std::size_t wanted = size - filled;
      const ssize_t count = ::read(descriptor, data + filled, wanted);
      if (count == 0) {
        done = true;
        break;
      }
      if (count < 0) {
        if (errno == EINTR) continue;
        read_error = errno;
        break;
      }
      filled += static_cast<std::size_t>(count);
      if (static_cast<std::size_t>(count) < wanted && filled >= expected_size) {
        done = true;
        break;
      }
    }
    return filled;
  };
  content.resize_and_overwrite(size, read_into);
  while (!done && read_error == 0) {
    // It grew while it was read.
    if (filled > kMaxStoreFileSize) return refuse(too_large_store_file(path, filled));
    size = filled + 16 * 1024 + room;
    content.resize_and_overwrite(size, read_into);
  }
  if (read_error != 0) {
    ::close(descriptor);
    return std::unexpected(ReadFailure{ReadStep::kRead, IoError::from_os(read_error)});
  }
  if (filled > kMaxStoreFileSize) return refuse(too_large_store_file(path, filled));
  ::close(descriptor);
  return content;
}

std::expected<void, IoError> refuse_special_file(const std::filesystem::path& path) {
  struct stat info {};
  // Failing to look is no verdict: the steps that follow meet the same
  // failure and report it.
  if (::lstat(path.c_str(), &info) != 0) return {};
  if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) return {};
  return std::unexpected(not_a_regular_file(path, file_kind(info.st_mode)));
}

}  // namespace kiln_credential
