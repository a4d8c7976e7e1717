// POSIX half of key_file.hpp.

#include "key/key_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kiln_credential/wipe.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "files/file_kind_posix.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

using kiln_error_set::StringError;

StringError system_problem(const std::filesystem::path& path, std::string_view step, int code) {
  return key_file_problem(path, fmt::format("{}: {}", step, std::strerror(code)));
}

// The owner of the folder that holds `path`.
std::optional<uid_t> directory_owner(const std::filesystem::path& path) {
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) return std::nullopt;
  return info.st_uid;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, StringError> read_key_file(
    const std::filesystem::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(system_problem(path, "cannot be examined", errno));
  }

  // Links are followed, so a key file may be a link to one, but what is
  // checked and read is what the descriptor holds, not what a name said a
  // moment before. A FIFO opens at once without a writer.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    const int code = errno;
    if (code == ENOENT) return std::unexpected(key_file_problem(path, "is a link to a file that does not exist"));
    return std::unexpected(system_problem(path, "cannot be opened", code));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return std::unexpected(system_problem(path, "cannot be examined", errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(key_file_problem(path, fmt::format("is {}, not a key file; move it away", file_kind(info.st_mode))));
  }
  if ((info.st_mode & 077) != 0) {
    return std::unexpected(key_file_problem(
        path, fmt::format("other users may read or change it (mode {:04o}, owner uid {}); if nobody "
                          "else can have read the key, make it private with chmod 600, else move "
                          "it away",
                          info.st_mode & 07777, info.st_uid)));
  }
  const uid_t me = ::geteuid();
  if (info.st_uid != me && directory_owner(path) != info.st_uid) {
    return std::unexpected(key_file_problem(
        path, fmt::format("it belongs to uid {}, neither to this user (uid {}) nor to the owner of "
                          "its directory; a key that someone else controls is not used: move it "
                          "away, or give it to its rightful owner with chown",
                          info.st_uid, me)));
  }

  auto bytes = KeyFileBytes::for_size(path, static_cast<std::uint64_t>(info.st_size));
  if (!bytes) return pass_up(bytes);
  std::uint8_t buffer[256];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      wipe(std::span(buffer));
      return std::unexpected(system_problem(path, "cannot be read", code));
    }
    auto appended = bytes->append(path, std::span(buffer, static_cast<std::size_t>(count)));
    wipe(std::span(buffer));
    if (!appended) return pass_up(appended);
  }
  return std::move(*bytes).take();
}

}  // namespace kiln_credential
