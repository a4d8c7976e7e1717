#pragma once
// A private D-Bus session with a throw-away Secret Service, for tests on
// POSIX: a dbus-daemon of the test's own and gnome-keyring-daemon on it, both
// living in a temporary folder. The daemons end with the bus.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiln_base/environment.hpp"
#include "kiln_testing/fixtures.hpp"

extern char** environ;

namespace kiln_testing {

// Runs a shell command under a time limit; its exit status, or -1.
inline int run_shell(const std::string& command) {
  const int status = std::system(("timeout 20 " + command).c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The standard output of a shell command run under a time limit.
inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(("timeout 20 " + command).c_str(), "r")) {
    char buffer[256];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

// A dbus-daemon of our own, listening in a temporary folder; stopped (and
// with it every service that lives on it) when the object goes away.
class PrivateBus {
 public:
  // Starts `dbus-daemon` with `config_arguments` and waits up to ten seconds
  // for it to print its address.
  explicit PrivateBus(const std::vector<std::string>& config_arguments) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    std::vector<std::string> arguments{"dbus-daemon", "--nofork", "--print-address=1"};
    arguments.insert(arguments.end(), config_arguments.begin(), config_arguments.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(pipe_ends[0]);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string line;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{pipe_ends[0], POLLIN, 0};
      if (poll(&ready, 1, 200) <= 0) continue;
      char buffer[256];
      const ssize_t count = read(pipe_ends[0], buffer, sizeof buffer);
      if (count <= 0) break;
      line.append(buffer, static_cast<std::size_t>(count));
    }
    close(pipe_ends[0]);
    if (const auto end = line.find('\n'); end != std::string::npos) address_ = line.substr(0, end);
  }

  ~PrivateBus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start.
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};


// Starts gnome-keyring-daemon on the current bus with the login keyring
// unlocked (made on first use); with `replace`, it takes over the bus name
// from the one running, which exits.
inline bool start_keyring_daemon(bool replace) {
  return run_shell(fmt::format("sh -c 'printf %s kiln-test-password | gnome-keyring-daemon {}--unlock "
                               "--components=secrets >/dev/null'",
                               replace ? "--replace " : "")) == 0;
}

// Gives the process a Secret Service of its own: everything started from
// here on, the bus itself and so every service it starts on demand (a
// keyring daemon started again after a test stopped one) included, has its
// home, its XDG folders and its keyrings in `home`, and no display to show an
// unlock prompt on; the user's own keyrings are out of reach. Null when the bus or
// the keyring daemon did not start.
// `bus_arguments` choose the bus's configuration (the standard session bus
// unless a test needs its own policy).
inline std::unique_ptr<PrivateBus> start_private_keyring(
    const kiln_testing::TempDir& home, const std::vector<std::string>& bus_arguments = {"--session"}) {
  const auto data_dir = home / "data";
  const auto runtime_dir = home / "run";
  for (const auto& dir : {home / "home", data_dir, home / "config", home / "cache", runtime_dir}) {
    std::filesystem::create_directories(dir);
  }
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  kiln_base::set_env("HOME", (home / "home").string());
  kiln_base::set_env("XDG_DATA_HOME", data_dir.string());
  kiln_base::set_env("XDG_CONFIG_HOME", (home / "config").string());
  kiln_base::set_env("XDG_CACHE_HOME", (home / "cache").string());
  kiln_base::set_env("XDG_RUNTIME_DIR", runtime_dir.string());
  kiln_base::unset_env("DISPLAY");
  kiln_base::unset_env("WAYLAND_DISPLAY");
  auto bus = std::make_unique<PrivateBus>(bus_arguments);
  if (bus->address().empty()) return nullptr;
  kiln_base::set_env("DBUS_SESSION_BUS_ADDRESS", bus->address());
  if (!start_keyring_daemon(/*replace=*/false)) return nullptr;
  return bus;
}


// The unique bus name that owns the Secret Service's name; empty when none
// does or the bus could not be asked.
inline std::string secret_service_owner() {
  FILE* pipe = popen("timeout 5 gdbus call --session --dest org.freedesktop.DBus "
                     "--object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetNameOwner "
                     "org.freedesktop.secrets 2>/dev/null",
                     "r");
  if (pipe == nullptr) return "";
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  return pclose(pipe) == 0 ? output : "";
}


// The process id of the Secret Service's owner on the current bus, waiting
// up to five seconds for a daemon that is still claiming its name; 0 when
// none does.
inline pid_t secret_service_pid() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string reply = shell_output(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null");
    // "(uint32 1234,)"
    constexpr std::string_view kType = "uint32 ";
    if (const auto at = reply.find(kType); at != std::string::npos) {
      return static_cast<pid_t>(std::atol(reply.c_str() + at + kType.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

}  // namespace kiln_testing
