// Linux half of random_bytes.hpp: getrandom(), or /dev/urandom where the
// kernel lacks the call.

#include "key/random_bytes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace kiln_credential {
namespace {

// Fills a buffer with random bytes from the kernel, completely or with an error. Both functions
// loop because one call may deliver fewer bytes than asked, and both retry when a signal
// interrupts them.
std::expected<void, kiln_error_set::IoError> fill_from_urandom(std::span<std::uint8_t> out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(kiln_error_set::IoError::last_os_error());
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::read(fd, out.data() + filled, out.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The error is taken before close(), which may overwrite errno. A read of 0 sets no errno,
      // so it gets its own message.
      auto error = got < 0 ? kiln_error_set::IoError::last_os_error()
                           : kiln_error_set::IoError::other("/dev/urandom ended early");
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return {};
}

}  // namespace

std::expected<void, kiln_error_set::IoError> fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Flags of 0 make the call wait until the kernel's pool is seeded.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    // The fallback fills the whole buffer from its start.
    if (got < 0 && errno == ENOSYS) return fill_from_urandom(out);
    if (got < 0) return std::unexpected(kiln_error_set::IoError::last_os_error());
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace kiln_credential
