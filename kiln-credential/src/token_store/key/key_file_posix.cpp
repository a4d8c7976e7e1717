// POSIX half of key_file.hpp.

#include "key/key_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kiln_credential/wipe.hpp"
#include "files/file_kind_posix.hpp"

namespace kiln_credential {

namespace {

using kiln_error_set::StringError;

StringError system_problem(const std::filesystem::path& path, std::string_view step, int code) {
  return key_file_problem(path, fmt::format("{}: {}", step, std::strerror(code)));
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

std::expected<std::optional<SecretBuffer>, KeyFileRefusal> read_key_file(const std::filesystem::path& path) {
  const auto refuse = [](KeyFileProblem problem, StringError error) {
    return std::unexpected(KeyFileRefusal{problem, std::move(error)});
  };
  // O_NOFOLLOW: a key file is read as the store's own file or not at all.
  // What is checked and read is what the descriptor holds, not what a name
  // said a moment before. O_NONBLOCK: a FIFO opens at once without a writer.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    const int code = errno;
    if (code == ENOENT) return std::nullopt;
    if (code == ELOOP) {
      std::error_code ignored;
      const auto target = std::filesystem::read_symlink(path, ignored);
      return std::unexpected(
          linked_key_file(path, fmt::format("a symbolic link to \"{}\"", target.string())));
    }
    return refuse(KeyFileProblem::kDamaged, system_problem(path, "cannot be opened", code));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return refuse(KeyFileProblem::kDamaged, system_problem(path, "cannot be examined", errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return refuse(
        KeyFileProblem::kDamaged,
        key_file_problem(path, fmt::format("is {}, not a key file; move it away", file_kind(info.st_mode))));
  }
  if (info.st_nlink > 1) {
    return std::unexpected(key_file_with_names(path, info.st_nlink));
  }
  if ((info.st_mode & 077) != 0) {
    return refuse(
        KeyFileProblem::kForeign,
        key_file_problem(
            path, fmt::format("other users may read or change it (mode {:04o}, owner uid {}); if nobody "
                              "else can have read the key, make it private with chmod 600, else move "
                              "it away",
                              info.st_mode & 07777, info.st_uid)));
  }
  const uid_t me = ::geteuid();
  if (info.st_uid != me && folder_owner(path) != info.st_uid) {
    return refuse(
        KeyFileProblem::kForeign,
        key_file_problem(
            path, fmt::format("it belongs to uid {}, neither to this user (uid {}) nor to the owner of "
                              "its directory; a key that someone else controls is not used: move it "
                              "away, or give it to its rightful owner with chown",
                              info.st_uid, me)));
  }

  auto bytes = KeyFileBytes::for_size(path, static_cast<std::uint64_t>(info.st_size));
  if (!bytes) return refuse(KeyFileProblem::kDamaged, std::move(bytes.error()));
  std::uint8_t buffer[256];
  // A regular file gives fewer bytes than asked only at its end: a short
  // read that reaches the fstat size ends the file, without a further read
  // that would return nothing. A file that grew meanwhile is read on.
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      wipe(std::span(buffer));
      return refuse(KeyFileProblem::kDamaged, system_problem(path, "cannot be read", code));
    }
    auto appended = bytes->append(path, std::span(buffer, static_cast<std::size_t>(count)));
    wipe(std::span(buffer));
    if (!appended) return refuse(KeyFileProblem::kDamaged, std::move(appended.error()));
    total += static_cast<std::uint64_t>(count);
    if (static_cast<std::size_t>(count) < sizeof buffer && total >= static_cast<std::uint64_t>(info.st_size))
      break;
  }
  return std::move(*bytes).take();
}

}  // namespace kiln_credential
