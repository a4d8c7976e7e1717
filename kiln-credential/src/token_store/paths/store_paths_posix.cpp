// POSIX half of store_paths_platform.hpp: a stat of the directory, and only
// when it is missing, mkdir level by level, mode 0700.

#include "paths/store_paths_platform.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace kiln_credential {
namespace {

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes `directory` and its missing parents, without looking first.
std::expected<void, kiln_error_set::IoError> make_directories(const std::filesystem::path& directory) {
  // Try the leaf first: in the usual case its parent exists, and the levels
  // above are never touched (they may not even be readable).
  if (::mkdir(directory.c_str(), 0700) == 0) return {};
  const int error = errno;
  if (error == EEXIST) {
    if (is_existing_directory(directory)) return {};
    return std::unexpected(kiln_error_set::IoError::from_os(error));
  }
  if (error != ENOENT) return std::unexpected(kiln_error_set::IoError::from_os(error));

  const auto parent = directory.parent_path();
  if (parent.empty() || parent == directory) {
    return std::unexpected(kiln_error_set::IoError::from_os(error));
  }
  if (auto made = make_directories(parent); !made) return made;
  if (::mkdir(directory.c_str(), 0700) == 0) return {};
  const int retry_error = errno;
  if (retry_error == EEXIST && is_existing_directory(directory)) return {};
  return std::unexpected(kiln_error_set::IoError::from_os(retry_error));
}

}  // namespace

std::expected<void, kiln_error_set::IoError> create_private_directories(
    const std::filesystem::path& directory) {
  if (directory.empty()) return {};
  // A store's directory exists at every seed but its first, and a stat finds
  // it in one call where a mkdir that fails would need a stat after it.
  if (is_existing_directory(directory)) return {};
  return make_directories(directory);
}

}  // namespace kiln_credential
