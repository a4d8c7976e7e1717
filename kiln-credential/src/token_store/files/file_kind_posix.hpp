#pragma once
// What kind of file a mode says it is, for messages about a store file that
// is not a regular one, and who owns the folder a store file is in. POSIX
// only.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace kiln_credential {

[[nodiscard]] inline std::string_view file_kind(mode_t mode) noexcept {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a regular file";
  return "of an unknown type";
}

// The owner of the folder that holds `path` ("." for a bare name); nothing
// when it cannot be examined.
[[nodiscard]] inline std::optional<uid_t> folder_owner(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  return info.st_uid;
}

}  // namespace kiln_credential
