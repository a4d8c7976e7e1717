// POSIX half of token_map_file.hpp: open, read to the end, close. POSIX has
// no sharing modes; the lock file the caller holds keeps kiln writers away.

#include "token_map_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiln_credential {

std::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path) {
  using kiln_error_set::IoError;
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0)
    return std::unexpected(ReadFailure{ReadStep::kOpen, IoError::last_os_error()});

  std::string content;
  // The size is only a hint for the first allocation: the file may change.
  if (struct stat info{}; ::fstat(descriptor, &info) == 0 && info.st_size > 0) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      ReadFailure failure{ReadStep::kRead, IoError::last_os_error()};
      ::close(descriptor);
      return std::unexpected(std::move(failure));
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  return content;
}

}  // namespace kiln_credential
