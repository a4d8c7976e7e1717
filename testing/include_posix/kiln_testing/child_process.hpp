#pragma once
// The one way the POSIX tests start other processes: a program with its own
// environment, working directory and standard streams, or a forked copy of
// the test running one function. Every wait is bounded; a child still
// running when its handle goes away is killed and reaped, so a failing test
// leaves no process behind.
//
//   const Outcome outcome = run_process({.argv = {CREDPRIME_PATH, "--version"}});
//   EXPECT_EQ(outcome.status, 0);
//
//   ChildProcess holder = ChildProcess::fork([&] { return hold_lock(path); });
//   ...
//   EXPECT_EQ(holder.wait().status, 0);

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_testing/eventually.hpp"

extern char** environ;

namespace kiln_testing {

// How long a child may run before the test gives up on it and kills it.
inline constexpr std::chrono::seconds kChildLimit{60};

struct Outcome {
  int status = -1;  // exit status, 128 + signal, or -1 when it never ran
  std::string out;
  std::string err;
};

// Where a child's standard output or error goes: into the Outcome, nowhere,
// or to the test's own stream (daemons whose messages belong in the test's
// log, and which outlive the call and so must not hold a captured stream
// open).
enum class Output { kCapture, kDiscard, kInherit };

// What to start. The child inherits the test's environment less every
// KILN_ variable (a test's own settings never leak into a child by
// accident), with `env` laid over it.
struct Command {
  // argv[0] is a path, or a name looked up on PATH. `argv` is started as
  // given; a launcher (setpriv, env) is simply its first elements.
  std::vector<std::string> argv{};
  std::map<std::string, std::string> env{};
  // Written to standard input, which is then closed.
  std::string input{};
  // Empty: the test's own.
  std::filesystem::path working_dir{};
  Output out = Output::kCapture;
  Output err = Output::kCapture;
};

class ChildProcess {
 public:
  explicit ChildProcess(const Command& command) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string name(text.substr(0, text.find('=')));
      if (!command.env.contains(name) && !name.starts_with("KILN_")) environment.emplace_back(text);
    }
    for (const auto& [name, value] : command.env) environment.push_back(name + "=" + value);

    int in[2];
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || (command.out == Output::kCapture && ::pipe2(out, O_CLOEXEC) != 0) ||
        (command.err == Output::kCapture && ::pipe2(err, O_CLOEXEC) != 0)) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    const struct {
      Output where;
      int pipe_end;
      int stream;
    } outputs[] = {{command.out, out[1], STDOUT_FILENO}, {command.err, err[1], STDERR_FILENO}};
    for (const auto& output : outputs) {
      if (output.where == Output::kCapture) {
        posix_spawn_file_actions_adddup2(&actions, output.pipe_end, output.stream);
      } else if (output.where == Output::kDiscard) {
        posix_spawn_file_actions_addopen(&actions, output.stream, "/dev/null", O_WRONLY, 0);
      }
    }
    if (!command.working_dir.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, command.working_dir.c_str());
    }
    std::vector<char*> argv;
    for (const auto& argument : command.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    for (const int end : {in[0], out[1], err[1]}) {
      if (end >= 0) ::close(end);
    }
    if (spawned != 0) {
      ADD_FAILURE() << "could not start " << command.argv.front() << ": " << std::strerror(spawned);
      pid_ = -1;
    } else if (!command.input.empty()) {
      // Inputs are small: they fit the pipe, so this never waits for the child.
      [[maybe_unused]] const auto written = ::write(in[1], command.input.data(), command.input.size());
    }
    ::close(in[1]);
    out_ = out[0];
    err_ = err[0];
  }

  // Runs `body` in a forked copy of the test process; what it returns is the
  // child's exit status. The child shares the test's standard streams. Fork
  // before the test starts threads of its own: the child has only the one
  // that forked.
  static ChildProcess fork(const std::function<int()>& body) {
    ChildProcess child;
    child.pid_ = ::fork();
    if (child.pid_ == 0) ::_exit(body());
    if (child.pid_ < 0) ADD_FAILURE() << "fork failed";
    return child;
  }

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        out_(std::exchange(other.out_, -1)),
        err_(std::exchange(other.err_, -1)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    kill();
    close_streams();
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // One line of standard output without its newline, waiting at most
  // `limit`; nullopt when the stream ended or the time ran out first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0) {
      if (const auto end = pending_out_.find('\n'); end != std::string::npos) {
        std::string line = pending_out_.substr(0, end);
        pending_out_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) break;
      pending_out_.append(buffer, static_cast<std::size_t>(got));
    }
    return std::nullopt;
  }

  // Collects the output until the child closes its streams, then its exit
  // status. A child still running after `limit` is killed, and that is a
  // test failure.
  Outcome wait(std::chrono::milliseconds limit = kChildLimit) {
    Outcome outcome;
    outcome.out = std::exchange(pending_out_, {});
    if (pid_ <= 0) return outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open_streams = (out_ >= 0) + (err_ >= 0);
    while (open_streams > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(got));
        } else {
          fds[i].fd = -1;
          --open_streams;
        }
      }
    }
    close_streams();
    int raw = 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const bool ended = eventually([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; },
                                  std::max(left, std::chrono::milliseconds(0)));
    if (!ended) {
      ADD_FAILURE() << "the child process did not finish in time and was killed";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &raw, 0);
    }
    pid_ = -1;
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return outcome;
  }

  // Asks the child to end (SIGTERM) and waits up to `grace` for it; then
  // kills it.
  void stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, grace)) kill();
    pid_ = -1;
  }

  // Kills the child at once and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  ChildProcess() = default;

  void close_streams() {
    for (int* fd : {&out_, &err_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_out_;
};

// Starts `command` and waits for it, at most `limit`.
inline Outcome run_process(const Command& command, std::chrono::milliseconds limit = kChildLimit) {
  return ChildProcess(command).wait(limit);
}

// Runs `body` in a forked child (see ChildProcess::fork) and returns its exit
// status, 128 plus the signal that ended it, or -1 when it could not start.
inline int run_in_child(const std::function<int()>& body, std::chrono::milliseconds limit = kChildLimit) {
  return ChildProcess::fork(body).wait(limit).status;
}

// The standard output of `sh -c script`; empty when it fails.
inline std::string shell_output(const std::string& script,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const Outcome outcome = run_process({.argv = {"sh", "-c", script}}, limit);
  return outcome.status == 0 ? outcome.out : std::string();
}

// The exit status of `sh -c script`; its output is discarded, its errors go
// to the test's log.
inline int run_shell(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return run_process({.argv = {"sh", "-c", script}, .out = Output::kDiscard, .err = Output::kInherit}, limit)
      .status;
}

}  // namespace kiln_testing
