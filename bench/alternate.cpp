// alternate: times shell commands in alternation, one run of each in turn,
// so that the machine drifting between runs reaches every command alike.
//
//   alternate --runs N --warmup W --export-json FILE -n NAME COMMAND [-n NAME COMMAND]...
//
// Each run of a command is `/bin/sh -c COMMAND`, started with posix_spawn,
// timed from the spawn to the end of the wait, with its processor times from
// wait4. Runs go round the commands, starting one command further on in each
// round, so that no command always follows the same one. An empty command is
// timed in the same rotation, and its median wall and mean processor times
// are taken off every command's, as hyperfine takes off the shell's start.
// A command that exits with a status other than 0 stops the program with
// status 1. FILE gets hyperfine's JSON layout, the part that run.sh reads:
//   {"results": [{"command": NAME, "times": [s, ...], "median": s, "user": s, "system": s}, ...]}
// Standard output and error of the commands go to /dev/null.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::string text;
  std::vector<double> wall;  // seconds
  double user = 0;           // seconds, summed
  double system = 0;
};

struct Run {
  double wall = 0;
  double user = 0;
  double system = 0;
};

double seconds(const timeval& value) { return static_cast<double>(value.tv_sec) + value.tv_usec / 1e6; }

bool run_once(const std::string& text, Run& run) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string shell = "/bin/sh";
  std::string flag = "-c";
  std::string command = text;
  char* arguments[] = {shell.data(), flag.data(), command.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int spawned = posix_spawn(&child, "/bin/sh", &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return false;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.user = seconds(usage.ru_utime);
  run.system = seconds(usage.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string json_text(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

int usage() {
  std::fputs("usage: alternate --runs N --warmup W --export-json FILE -n NAME COMMAND...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  int warmup = 0;
  std::string json_path;
  std::vector<Command> commands;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (index + 1 >= argc) return usage();
    if (argument == "--runs") {
      runs = std::atoi(argv[++index]);
    } else if (argument == "--warmup") {
      warmup = std::atoi(argv[++index]);
    } else if (argument == "--export-json") {
      json_path = argv[++index];
    } else if (argument == "-n" && index + 2 < argc) {
      commands.push_back({argv[index + 1], argv[index + 2], {}, 0, 0});
      index += 2;
    } else {
      return usage();
    }
  }
  if (runs < 1 || warmup < 0 || json_path.empty() || commands.empty()) return usage();

  // The shell alone, timed in the same rotation; taken off at the end.
  commands.push_back({"", "", {}, 0, 0});
  const std::size_t count = commands.size();
  for (int round = -warmup; round < runs; ++round) {
    for (std::size_t step = 0; step < count; ++step) {
      Command& command = commands[(static_cast<std::size_t>(round + warmup) + step) % count];
      Run run;
      if (!run_once(command.text, run)) {
        std::fprintf(stderr, "alternate: '%s' failed\n", command.text.c_str());
        return 1;
      }
      if (round < 0) continue;
      command.wall.push_back(run.wall);
      command.user += run.user;
      command.system += run.system;
    }
  }
  const Command shell = commands.back();
  commands.pop_back();
  const double shell_wall = median(shell.wall);
  const double shell_user = shell.user / runs;
  const double shell_system = shell.system / runs;

  std::ofstream out(json_path);
  out << std::setprecision(9) << "{\"results\": [";
  for (std::size_t index = 0; index < commands.size(); ++index) {
    Command& command = commands[index];
    for (double& wall : command.wall) wall = std::max(0.0, wall - shell_wall);
    out << (index == 0 ? "" : ", ") << "{\"command\": " << json_text(command.name) << ", \"times\": [";
    for (std::size_t run = 0; run < command.wall.size(); ++run)
      out << (run == 0 ? "" : ", ") << command.wall[run];
    out << "], \"median\": " << median(command.wall)
        << ", \"user\": " << std::max(0.0, command.user / runs - shell_user)
        << ", \"system\": " << std::max(0.0, command.system / runs - shell_system) << "}";
  }
  out << "]}\n";
  out.close();
  return out ? 0 : 1;
}
