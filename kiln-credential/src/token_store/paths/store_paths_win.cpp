// Windows half of store_paths_platform.hpp: CreateDirectoryW level by level.
// New directories take the default security of their parent, which under the
// user's profile gives access to that user (and the system) only.

#include "paths/store_paths_platform.hpp"

#include <windows.h>

namespace kiln_credential {
namespace {

bool is_existing_directory(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates one level; an existing directory counts as made.
std::expected<void, kiln_error_set::IoError> create_one_level(const std::filesystem::path& path,
                                                              DWORD& error) {
  if (::CreateDirectoryW(path.c_str(), nullptr) != 0) return {};
  error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS && is_existing_directory(path)) return {};
  // A drive root reports access denied rather than "already exists".
  if (error == ERROR_ACCESS_DENIED && is_existing_directory(path)) return {};
  return std::unexpected(kiln_error_set::IoError::from_os(static_cast<std::int32_t>(error)));
}

}  // namespace

std::expected<void, kiln_error_set::IoError> create_private_directories(
    const std::filesystem::path& directory) {
  if (directory.empty()) return {};
  // Try the leaf first: in the usual case it or its parent exists, and the
  // levels above are never touched (they may not even be readable).
  DWORD error = ERROR_SUCCESS;
  auto made = create_one_level(directory, error);
  if (made || error != ERROR_PATH_NOT_FOUND) return made;

  const auto parent = directory.parent_path();
  if (parent.empty() || parent == directory) return made;
  if (auto parent_made = create_private_directories(parent); !parent_made) return parent_made;
  return create_one_level(directory, error);
}

}  // namespace kiln_credential
