// POSIX half of run_command.hpp: posix_spawnp with a pipe for standard output.

#include "run_command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

// Starts the program with its standard output on a pipe, reads the pipe to its end, then collects
// the exit status. Reading comes first because a child that fills the pipe blocks until it is
// emptied.
extern char** environ;

namespace allocation_report {

std::expected<std::string, std::string> run_command(const std::string& program,
                                                    const std::vector<std::string>& arguments) {
  int pipe_ends[2];
  // Close-on-exec keeps both original ends out of the program; the copy made on its standard
  // output stays open.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    return std::unexpected(fmt::format("could not run {}: {}", program, std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change until the spawn is done.
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    // posix_spawnp returns its error number, so errno is not used here.
    return std::unexpected(fmt::format("could not run {}: {}", program, std::strerror(spawned)));
  }

  std::string output;
  char buffer[8192];
  for (;;) {
    // End of file comes only when no write end is open, hence the parent's close above.
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(fmt::format("{} did not succeed", program));
  }
  return output;
}

}  // namespace allocation_report
