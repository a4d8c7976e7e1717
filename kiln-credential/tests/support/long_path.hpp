#pragma once
// A directory with a path of a given length, for the POSIX-only store tests
// of paths at the system's limit.

#include <cstddef>
#include <filesystem>
#include <string>

namespace kiln_credential::testing {

// A directory below `root` whose path is `length` characters long, made on
// disk. Beside a file there whose path is just short enough for the system,
// the longer name of a temporary file is too long.
inline std::filesystem::path directory_of_length(const std::filesystem::path& root, std::size_t length) {
  std::string path = root.string();
  while (path.size() < length) {
    // Components of at most 200 characters, the last one sized to fit.
    const std::size_t remaining = length - path.size();
    path += '/';
    path.append(remaining > 201 ? 100 : remaining - 1, 'd');
  }
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace kiln_credential::testing
