#pragma once
// What the command's end-to-end tests share: credprime and kiln-tokens child
// processes, a fixture with a private store (the fallback key file unless a
// test asks for the secure store), readers of what a seed left in it, a
// Secret Service of the test's own, and small helpers for planting files and
// telling whether a folder changed.

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_base/environment.hpp"
#include "kiln_credential/file_lock.hpp"
#include "kiln_credential/key_record.hpp"
#include "kiln_credential/sealing.hpp"
#include "kiln_credential/token_map.hpp"
#include "kiln_testing/child_process.hpp"
#include "kiln_testing/eventually.hpp"
#include "kiln_testing/fixtures.hpp"
#include "kiln_testing/private_keyring.hpp"

namespace kiln_credprime_testing {

using kiln_credential::decode_key_record;
using kiln_credential::open_user_token;
using kiln_credential::parse_token_map;
using kiln_credential::TokenMap;
using kiln_testing::read_file;
using kiln_testing::shell_output;
using kiln_testing::TempDir;
using kiln_testing::write_file;

constexpr std::string_view kUsage =
    "usage: credprime <auth_url> <repo_id> <identity> <token> [domains-csv]\n";

using kiln_testing::Outcome;

// A credprime child process with its own environment and standard streams.
class Child : public kiln_testing::ChildProcess {
 public:
  // `launcher`, when given, is a program with its arguments that starts
  // credprime (as another user, say); credprime's path follows them.
  Child(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env,
        std::string_view input = {}, const std::vector<std::string>& launcher = {})
      : ChildProcess(command(arguments, env, input, launcher)) {}

 private:
  static kiln_testing::Command command(const std::vector<std::string>& arguments,
                                       const std::map<std::string, std::string>& env, std::string_view input,
                                       const std::vector<std::string>& launcher) {
    kiln_testing::Command command{.argv = launcher, .env = env, .input = std::string(input)};
    command.argv.push_back(CREDPRIME_PATH);
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    return command;
  }
};

// A kiln-tokens child process with its own environment.
class TokensChild : public kiln_testing::ChildProcess {
 public:
  TokensChild(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env)
      : ChildProcess(command(arguments, env)) {}

 private:
  static kiln_testing::Command command(const std::vector<std::string>& arguments,
                                       const std::map<std::string, std::string>& env) {
    kiln_testing::Command command{.env = env};
    command.argv.push_back(KILN_TOKENS_PATH);
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    return command;
  }
};

class CredprimePosixTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(bool fallback = true) const {
    std::map<std::string, std::string> values{{"KILN_AUTH_PATH", base_.path().string()}};
    if (fallback) values["KILN_AUTH_STORE"] = "fallback";
    return values;
  }

  Outcome seed(const std::vector<std::string>& arguments, std::string_view input = {}) const {
    return Child(arguments, env(), input).wait();
  }

  std::filesystem::path token_map() const { return base_.path() / "tokens.toml"; }
  std::filesystem::path key_file() const { return base_.path() / "sec-kiln_encryption_key"; }

  // Writes the fallback key file as the store does: private to its owner.
  void write_key_file(std::string_view bytes) const {
    write_file(key_file(), bytes);
    std::filesystem::permissions(key_file(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  TokenMap stored_map() const {
    auto map = parse_token_map(read_file(token_map()));
    EXPECT_TRUE(map.has_value()) << (map ? "" : map.error().display());
    return map ? *map : TokenMap{};
  }

  kiln_credential::KeyRecord stored_key() const {
    const std::string bytes = read_file(key_file());
    return decode_key_record(std::vector<std::uint8_t>(bytes.begin(), bytes.end())).value();
  }

  // The token text and counter sealed in `sealed`, opened with the stored key.
  std::pair<std::string, std::uint32_t> open(const std::string& sealed) const {
    const auto key = stored_key();
    auto opened = open_user_token(key.key, sealed);
    EXPECT_TRUE(opened.has_value());
    if (!opened) return {};
    const auto& plain = opened->plaintext;
    EXPECT_GE(plain.size(), 16u);
    EXPECT_EQ(std::vector<std::uint8_t>(plain.end() - 16, plain.end()), std::vector<std::uint8_t>(16, 0));
    return {std::string(plain.begin(), plain.end() - 16), opened->counter};
  }

  TempDir base_;
};

// A key file as an earlier seed would have left it (counter 5), private to
// its owner, so that a seed goes straight to the token map.
inline void plant_key(const std::filesystem::path& path) {
  write_file(path, std::string("\x05\0\0\0", 4) + std::string(32, '\x42'));
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Names in `directory`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One entry of a folder as a test compares it: its type, its bytes (for a
// regular file) and when it was last modified.
struct FileState {
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::string bytes;
  std::filesystem::file_time_type modified;
  bool operator==(const FileState&) const = default;
};

inline void PrintTo(const FileState& state, std::ostream* out) {
  *out << "type " << static_cast<int>(state.type) << ", " << state.bytes.size() << " bytes, modified at "
       << state.modified.time_since_epoch().count();
}

// Every entry directly in `folder` by name; empty when the folder is not
// there.
inline std::map<std::string, FileState> folder_state(const std::filesystem::path& folder) {
  std::map<std::string, FileState> state;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    FileState& file = state[entry.path().filename().string()];
    file.type = entry.symlink_status().type();
    if (file.type == std::filesystem::file_type::regular) file.bytes = read_file(entry.path());
    file.modified = std::filesystem::last_write_time(entry.path(), error);
  }
  return state;
}

// A Secret Service of the test's own for as long as the object lives: a
// private bus and gnome-keyring daemon (private_keyring.hpp) whose home and
// XDG folders are throw-away ones; the test process's own HOME, XDG folders
// and bus address come back when it goes away.
class PrivateKeyring {
 public:
  // Empty when the keyring runs; otherwise why it could not be started.
  std::string start() {
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool", "gdbus"}) {
      if (kiln_testing::run_shell(std::string("command -v ") + program) != 0) {
        return std::string(program) + " is not installed";
      }
    }
    bus_ = kiln_testing::start_private_keyring(home_);
    if (!bus_) return "the private bus or keyring daemon did not start";
    return "";
  }

  // What a child needs to use it: its bus, and no display that an unlock
  // prompt could wait on.
  std::map<std::string, std::string> env() const {
    return {
        {"DBUS_SESSION_BUS_ADDRESS", bus_ ? bus_->address() : ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  }

  // The store's key record as the keyring holds it; empty when it holds none.
  std::string key_record() const {
    return shell_output(
        "secret-tool lookup target kiln_encryption_key service com.brightmoor.zel user identity 2>/dev/null");
  }

  // Locks the login collection; with no display, it stays locked until the
  // keyring goes away.
  bool lock() const { return kiln_testing::lock_login_collection(); }

 private:
  kiln_testing::ScopedEnv home_env_{"HOME", kiln_base::read_env("HOME")};
  kiln_testing::ScopedEnv data_{"XDG_DATA_HOME", kiln_base::read_env("XDG_DATA_HOME")};
  kiln_testing::ScopedEnv config_{"XDG_CONFIG_HOME", kiln_base::read_env("XDG_CONFIG_HOME")};
  kiln_testing::ScopedEnv cache_{"XDG_CACHE_HOME", kiln_base::read_env("XDG_CACHE_HOME")};
  kiln_testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", kiln_base::read_env("XDG_RUNTIME_DIR")};
  kiln_testing::ScopedEnv bus_address_{"DBUS_SESSION_BUS_ADDRESS",
                                       kiln_base::read_env("DBUS_SESSION_BUS_ADDRESS")};
  kiln_testing::ScopedEnv display_{"DISPLAY", kiln_base::read_env("DISPLAY")};
  kiln_testing::ScopedEnv wayland_{"WAYLAND_DISPLAY", kiln_base::read_env("WAYLAND_DISPLAY")};
  TempDir home_;
  std::unique_ptr<kiln_testing::PrivateBus> bus_;
};

// True when no byte of `text` but the line feed ending each line is a C0
// control character or DEL.
inline bool only_line_feeds_end_lines(const std::string& text) {
  for (std::size_t index = 0; index < text.size(); ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte == '\n' && (index + 1 == text.size() || text[index + 1] != '\n')) continue;
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return text.empty() || text.back() == '\n';
}

}  // namespace kiln_credprime_testing
