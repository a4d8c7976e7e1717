#pragma once
// Helpers of the POSIX-only store tests: running a check in a child process
// whose limits it may lower, and a directory with a path of a given length.

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace kiln_credential::testing {

// Runs `body` in a child process, so it can lower the process's limits
// without touching the test runner, and returns what it returns (or 100 plus
// the signal that ended it).
inline int run_in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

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
