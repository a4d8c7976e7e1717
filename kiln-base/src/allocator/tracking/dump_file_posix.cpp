// POSIX half of dump_file.hpp: open(2) without following a link, and
// write(2), on a descriptor that the writer thread keeps until the process
// ends.

#include "dump_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "kiln_base/allocator.hpp"

namespace kiln_base::allocator {

std::optional<DumpFile> open_dump_file() noexcept {
  // The dump belongs to this run only; a program started from here should
  // not inherit the descriptor. A link in its place is not followed (the
  // open fails with ELOOP): the working directory may be one that others
  // can write, and following it would overwrite whatever the link names.
  const int fd =
      ::open(kAllocationDumpName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0) return std::nullopt;
  return DumpFile{fd};
}

bool write_dump_bytes(DumpFile file, std::span<const std::byte> bytes) noexcept {
  const int fd = static_cast<int>(file.handle);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace kiln_base::allocator
