#pragma once
// A private D-Bus session with a throw-away Secret Service, for tests on
// POSIX: a dbus-daemon of the test's own and gnome-keyring-daemon on it, both
// living in a temporary folder. The daemons end with the bus.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kiln_base/environment.hpp"
#include "kiln_testing/child_process.hpp"
#include "kiln_testing/eventually.hpp"
#include "kiln_testing/fixtures.hpp"

namespace kiln_testing {

// A dbus-daemon of our own, listening in a temporary folder; stopped (and
// with it every service that lives on it) when the object goes away.
class PrivateBus {
 public:
  // Starts `dbus-daemon` with `config_arguments` and waits up to ten seconds
  // for it to print its address.
  explicit PrivateBus(const std::vector<std::string>& config_arguments)
      : daemon_(bus_command(config_arguments)) {
    address_ = daemon_.read_line(std::chrono::seconds(10)).value_or("");
  }
  ~PrivateBus() { daemon_.stop(std::chrono::seconds(5)); }

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start.
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  static Command bus_command(const std::vector<std::string>& config_arguments) {
    // Its errors, and those of every service it starts, go to the test's log.
    Command command{.argv = {"dbus-daemon", "--nofork", "--print-address=1"}, .err = Output::kInherit};
    command.argv.insert(command.argv.end(), config_arguments.begin(), config_arguments.end());
    return command;
  }

  ChildProcess daemon_;
  std::string address_;
};

// What a private bus listens on and may start.
struct BusConfig {
  // "unix:path=<socket>" or "unix:dir=<folder>".
  std::string listen{};
  // When set, the only place the bus starts services from (made if missing):
  // a test puts a stand-in service there, or none at all.
  std::optional<std::filesystem::path> service_dir{};
  // When set, a configuration file laid over this one, which may be missing
  // and is read again on every ReloadConfig (reload_bus_config).
  std::optional<std::filesystem::path> include{};
};

// Writes a session bus configuration that allows everything, then applies
// `config.include`.
inline void write_bus_config(const std::filesystem::path& path, const BusConfig& config) {
  std::string extra;
  if (config.service_dir) {
    std::filesystem::create_directories(*config.service_dir);
    extra += fmt::format("  <servicedir>{}</servicedir>\n", config.service_dir->string());
  }
  std::string include;
  if (config.include) {
    include = fmt::format("  <include ignore_missing=\"yes\">{}</include>\n", config.include->string());
  }
  write_file(path, fmt::format(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{}</listen>
{}  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
{}</busconfig>
)",
                               config.listen, extra, include));
}

// Makes the current bus read its configuration again; true when it did.
inline bool reload_bus_config() {
  return run_process(
             {.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                       "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ReloadConfig"}},
             std::chrono::seconds(20))
             .status == 0;
}

// The login keyring's collection, where new secrets go.
inline constexpr std::string_view kLoginCollection = "/org/freedesktop/secrets/collection/login";

// Locks the login keyring of the current bus's Secret Service; true when it
// did. With no display, nothing can unlock it again but a new daemon
// (start_keyring_daemon with `replace`).
inline bool lock_login_collection() {
  return run_process(
             {.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                       "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                       fmt::format("['{}']", kLoginCollection)}},
             std::chrono::seconds(20))
             .status == 0;
}

// Starts gnome-keyring-daemon on the current bus with the login keyring
// unlocked (made on first use); with `replace`, it takes over the bus name
// from the one running, which exits.
inline bool start_keyring_daemon(bool replace) {
  Command command{.argv = {"gnome-keyring-daemon", "--unlock", "--components=secrets"},
                  .input = "kiln-test-password",
                  .out = Output::kDiscard,
                  .err = Output::kInherit};
  if (replace) command.argv.push_back("--replace");
  return run_process(command, std::chrono::seconds(20)).status == 0;
}

// Gives the process a Secret Service of its own: everything started from
// here on, the bus itself and so every service it starts on demand (a
// keyring daemon started again after a test stopped one) included, has its
// home, its XDG folders and its keyrings in `home`, and no display to show an
// unlock prompt on; the user's own keyrings are out of reach. Null when the bus or
// the keyring daemon did not start.
// `bus_arguments` choose the bus's configuration (the standard session bus
// unless a test needs its own policy).
inline std::unique_ptr<PrivateBus> start_private_keyring(const kiln_testing::TempDir& home,
                                                         const std::vector<std::string>& bus_arguments = {
                                                             "--session"}) {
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

// A call to the session bus's own interface about the Secret Service's
// name: its reply as gdbus prints it, empty when the bus could not be asked
// or no one owns the name.
inline std::string ask_bus_about_secret_service(std::string_view method) {
  const Outcome reply =
      run_process({.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method",
                            fmt::format("org.freedesktop.DBus.{}", method), "org.freedesktop.secrets"}},
                  std::chrono::seconds(5));
  return reply.status == 0 ? reply.out : "";
}

// The unique bus name that owns the Secret Service's name; empty when none
// does or the bus could not be asked.
inline std::string secret_service_owner() { return ask_bus_about_secret_service("GetNameOwner"); }

// The process id of the Secret Service's owner on the current bus, waiting
// up to five seconds for a daemon that is still claiming its name; 0 when
// none does.
inline pid_t secret_service_pid() {
  pid_t pid = 0;
  eventually(
      [&] {
        // "(uint32 1234,)"
        const std::string reply = ask_bus_about_secret_service("GetConnectionUnixProcessID");
        constexpr std::string_view kType = "uint32 ";
        const auto at = reply.find(kType);
        if (at != std::string::npos) pid = static_cast<pid_t>(std::atol(reply.c_str() + at + kType.size()));
        return pid != 0;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100));
  return pid;
}

// Waits up to five seconds for the Secret Service's name to pass from
// `old_owner` to another connection; the new owner, or empty.
inline std::string wait_for_new_secret_service_owner(const std::string& old_owner) {
  std::string owner;
  eventually(
      [&] {
        owner = secret_service_owner();
        return !owner.empty() && owner != old_owner;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100));
  return owner != old_owner ? owner : "";
}

}  // namespace kiln_testing
