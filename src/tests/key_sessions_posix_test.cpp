// One store used from sessions that reach the key differently: a desktop
// with its keyring, a login without a session bus, a keyring that has
// stopped answering or is locked, and the fallback file chosen by hand. Each
// scenario runs the credprime binary step by step against a private bus and
// a real keyring daemon, and after every step checks what must always hold:
// - every token a successful seed reported is still filed and opens, to the
//   token seeded, under a key the user still has (keyring or fallback file);
// - no key and counter ever sealed two different tokens;
// - a failed seed changed nothing: tokens.toml, the key file and the keyring
//   item are as they were;
// - no seed takes 10 s or more.

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiln_base/environment.hpp"
#include "kiln_credential/key_record.hpp"
#include "kiln_credential/sealing.hpp"
#include "kiln_credential/token_map.hpp"
#include "kiln_testing/child_process.hpp"
#include "kiln_testing/fixtures.hpp"
#include "kiln_testing/private_keyring.hpp"

namespace {

using kiln_testing::Outcome;
using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;

constexpr char kLookup[] =
    "secret-tool lookup target kiln_encryption_key service com.brightmoor.zel user identity 2>/dev/null";
constexpr char kClear[] =
    "secret-tool clear target kiln_encryption_key service com.brightmoor.zel user identity 2>/dev/null";

enum class Step {
  kDesktop,           // the bus and an unlocked keyring
  kNoBus,             // no session bus at all (ssh, cron, a container)
  kStalledKeyring,    // the keyring daemon is stopped and never answers
  kLockedKeyring,     // the login collection is locked, no prompt can be shown
  kFallbackSelected,  // KILN_AUTH_STORE=fallback on a desktop
  kSaveRefused,       // the keyring hands out secrets but refuses to store one
  kStartOver,         // the user moves tokens.toml away to start a new store
};

const char* name_of(Step step) {
  switch (step) {
    case Step::kDesktop: return "desktop";
    case Step::kNoBus: return "no bus";
    case Step::kStalledKeyring: return "stalled keyring";
    case Step::kLockedKeyring: return "locked keyring";
    case Step::kFallbackSelected: return "fallback selected";
    case Step::kSaveRefused: return "save refused";
    case Step::kStartOver: return "start over";
  }
  return "?";
}

struct Expected {
  Step step;
  bool succeeds;
};

struct Scenario {
  const char* name;
  std::vector<Expected> steps;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// What the user has on disk and in the keyring, byte for byte.
struct Snapshot {
  std::optional<std::string> map;
  std::optional<std::string> key_file;
  std::string keyring_item;
  bool operator==(const Snapshot&) const = default;
};

std::optional<std::string> read_if_present(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return kiln_testing::read_file(path);
}

std::optional<kiln_credential::KeyRecord> record_of(const std::optional<std::string>& bytes) {
  if (!bytes || bytes->size() != 36) return std::nullopt;
  return kiln_credential::decode_key_record(std::vector<std::uint8_t>(bytes->begin(), bytes->end())).value();
}

class KeySessionsPosixTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool", "gdbus"}) {
      if (kiln_testing::run_shell(std::string("command -v ") + program) != 0) {
        GTEST_SKIP() << program << " is not installed";
      }
    }
    write_bus_config();
    bus_ = kiln_testing::start_private_keyring(keyring_home_,
                                               {"--config-file=" + (keyring_home_ / "bus.conf").string()});
    ASSERT_NE(bus_, nullptr) << "the private bus or keyring daemon did not start";
    ASSERT_NE(kiln_testing::secret_service_pid(), 0);
  }

  void TearDown() override {
    if (stopped_ != 0) ::kill(stopped_, SIGCONT);
  }

  // A session bus of our own whose policy can be changed while it runs:
  // everything is allowed, then whatever refuse.conf says, read again on
  // every ReloadConfig.
  void write_bus_config() const {
    kiln_testing::write_bus_config(
        keyring_home_ / "bus.conf",
        {.listen = "unix:dir=" + keyring_home_.path().string(), .include = refuse_config()});
  }

  std::filesystem::path refuse_config() const { return keyring_home_ / "refuse.conf"; }

  // Makes the keyring refuse every call that stores a secret, or lifts that.
  void refuse_saves(bool refuse) const {
    if (refuse) {
      kiln_testing::write_file(refuse_config(), R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy context="default">
    <deny send_destination="org.freedesktop.secrets" send_interface="org.freedesktop.Secret.Item"
          send_member="SetSecret"/>
    <deny send_destination="org.freedesktop.secrets" send_interface="org.freedesktop.Secret.Collection"
          send_member="CreateItem"/>
  </policy>
</busconfig>
)");
    } else {
      std::filesystem::remove(refuse_config());
    }
    EXPECT_TRUE(kiln_testing::reload_bus_config());
  }

  std::filesystem::path map_path() const { return store_.path() / "tokens.toml"; }
  std::filesystem::path key_path() const { return store_.path() / "sec-kiln_encryption_key"; }

  Snapshot snapshot() const {
    return {read_if_present(map_path()), read_if_present(key_path()), kiln_testing::shell_output(kLookup)};
  }

  // Runs one seed as the session of `step` would, and returns its outcome and
  // how long it took.
  std::pair<Outcome, std::chrono::steady_clock::duration> seed(Step step, const std::string& remote,
                                                               const std::string& token) {
    std::map<std::string, std::string> env{{"KILN_AUTH_PATH", store_.path().string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""}};
    if (step == Step::kNoBus) {
      env["DBUS_SESSION_BUS_ADDRESS"] = "";
      env["XDG_RUNTIME_DIR"] = no_bus_runtime_.path().string();
    }
    if (step == Step::kFallbackSelected) env["KILN_AUTH_STORE"] = "fallback";
    if (step == Step::kStalledKeyring) {
      stopped_ = kiln_testing::secret_service_pid();
      EXPECT_NE(stopped_, 0);
      ::kill(stopped_, SIGSTOP);
    }
    if (step == Step::kLockedKeyring) {
      EXPECT_TRUE(kiln_testing::lock_login_collection());
    }
    if (step == Step::kSaveRefused) refuse_saves(true);
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome = kiln_testing::run_process(
        {.argv = {CREDPRIME_PATH, remote, "r", "u", token}, .env = env}, std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - started;
    if (stopped_ != 0) {
      ::kill(stopped_, SIGCONT);
      stopped_ = 0;
    }
    if (step == Step::kSaveRefused) refuse_saves(false);
    if (step == Step::kLockedKeyring) {
      // A new daemon in the old one's place opens the login keyring again
      // with its password; wait until it owns the name.
      const pid_t locked = kiln_testing::secret_service_pid();
      EXPECT_TRUE(kiln_testing::start_keyring_daemon(/*replace=*/true));
      EXPECT_TRUE(kiln_testing::eventually([&] { return kiln_testing::secret_service_pid() != locked; },
                                           std::chrono::seconds(5), std::chrono::milliseconds(100)));
    }
    return {std::move(outcome), took};
  }

  // Checks the invariants against what the user has now.
  void check_store() {
    const Snapshot now = snapshot();
    std::vector<kiln_credential::KeyRecord> keys;
    for (const auto& bytes : {now.key_file, std::optional<std::string>(now.keyring_item)}) {
      if (auto record = record_of(bytes)) keys.push_back(std::move(*record));
    }
    kiln_credential::TokenMap map;
    if (now.map) {
      auto parsed = kiln_credential::parse_token_map(*now.map);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
      map = std::move(*parsed);
    }
    std::map<std::string, std::string> filed;  // remote -> sealed text
    for (const auto& remote : map.remotes) {
      for (const auto& token : remote.token) filed[remote.remote] = token.token;
    }
    for (const auto& [remote, plain] : reported_) {
      SCOPED_TRACE(remote);
      ASSERT_TRUE(filed.contains(remote)) << "a reported token is gone";
      bool opened = false;
      for (const auto& key : keys) {
        auto token = kiln_credential::open_user_token(key.key, filed[remote]);
        if (!token) continue;
        opened = true;
        EXPECT_EQ(std::string(token->plaintext.begin(), token->plaintext.end() - 16), plain);
        sealed_[filed[remote]] = {std::vector<std::uint8_t>(key.key.begin(), key.key.end()), token->counter};
      }
      EXPECT_TRUE(opened) << "no key the user has opens the token";
    }
    std::set<std::pair<std::vector<std::uint8_t>, std::uint32_t>> used;
    for (const auto& [text, pair] : sealed_) used.insert(pair);
    EXPECT_EQ(used.size(), sealed_.size()) << "a key and counter sealed two tokens";
  }

  TempDir keyring_home_;
  TempDir store_;
  TempDir no_bus_runtime_;
  // The test process's own variables come back after the private session.
  ScopedEnv home_{"HOME", kiln_base::read_env("HOME")};
  ScopedEnv data_{"XDG_DATA_HOME", kiln_base::read_env("XDG_DATA_HOME")};
  ScopedEnv config_{"XDG_CONFIG_HOME", kiln_base::read_env("XDG_CONFIG_HOME")};
  ScopedEnv cache_{"XDG_CACHE_HOME", kiln_base::read_env("XDG_CACHE_HOME")};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", kiln_base::read_env("XDG_RUNTIME_DIR")};
  ScopedEnv bus_address_{"DBUS_SESSION_BUS_ADDRESS", kiln_base::read_env("DBUS_SESSION_BUS_ADDRESS")};
  std::unique_ptr<kiln_testing::PrivateBus> bus_;
  pid_t stopped_ = 0;
  // Remote -> the plain token a successful seed reported for it.
  std::map<std::string, std::string> reported_;
  // Every sealed text seen in a checked map -> the key and counter that
  // sealed it.
  std::map<std::string, std::pair<std::vector<std::uint8_t>, std::uint32_t>> sealed_;
};

TEST_P(KeySessionsPosixTest, EverySeedKeepsTheStoreWholeAndNeverReusesACounter) {
  int index = 0;
  for (const Expected& expected : GetParam().steps) {
    ++index;
    SCOPED_TRACE(std::to_string(index) + ": " + name_of(expected.step));
    if (expected.step == Step::kStartOver) {
      std::filesystem::rename(map_path(), store_.path() / "tokens.toml.moved-away");
      reported_.clear();
      continue;
    }
    const Snapshot before = snapshot();
    const std::string remote = "svc://host/step" + std::to_string(index);
    const std::string token = "token-" + std::to_string(index);
    const auto [outcome, took] = seed(expected.step, remote, token);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(outcome.out, "");
    if (expected.succeeds) {
      ASSERT_EQ(outcome.status, 0) << outcome.err;
      const std::string line = "seeded authz token under '" + remote + "/r' for u\n";
      // A new key that went to the fallback file although the keyring was
      // selected is said, with the file, on the one line after.
      const auto old_key = record_of(before.key_file);
      const auto new_key = record_of(snapshot().key_file);
      const bool new_key_in_file = new_key && (!old_key || !(old_key->key == new_key->key));
      if (new_key_in_file && expected.step != Step::kFallbackSelected) {
        EXPECT_TRUE(outcome.err.starts_with(line +
                                            "credprime: the store's new encryption key is in the "
                                            "fallback file \"" +
                                            (store_.path() / "sec-kiln_encryption_key").string() +
                                            "\", protected only by the file's permissions, not in the "
                                            "keyring, because the secure store "))
            << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 2) << outcome.err;
      } else {
        EXPECT_EQ(outcome.err, line);
      }
      reported_[remote + "/r"] = token;
    } else {
      ASSERT_EQ(outcome.status, 1) << outcome.err;
      EXPECT_TRUE(outcome.err.starts_with("Error: ")) << outcome.err;
      EXPECT_EQ(snapshot(), before) << "a failed seed changed the store";
    }
    check_store();
  }
}

// Fresh stores, each seeded by ten seeds started together, half of them from
// the desktop and half without a bus, all on one processor so that they
// interleave as much as they can. Whatever order they run in, the store ends
// with one key: every token filed opens under the same key, every seed that
// reported success has its token there, and a seed that failed did so with
// status 1 (a seed without the bus finds tokens it cannot open). Bounded: 6
// rounds, each seed cut off after 30 s.
class KeyRacePosixTest : public KeySessionsPosixTest {};

TEST_F(KeyRacePosixTest, SeedsStartedTogetherWithAndWithoutTheBusLeaveOneKey) {
  cpu_set_t all{};
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one{};
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  constexpr int kRounds = 6;
  constexpr int kSeeds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    kiln_testing::shell_output(kClear);
    std::filesystem::remove_all(store_.path());
    std::filesystem::create_directory(store_.path());
    std::filesystem::permissions(store_.path(), std::filesystem::perms::owner_all);

    // Children inherit the one processor; the test gets all of them back.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    std::vector<std::unique_ptr<kiln_testing::ChildProcess>> seeds;
    for (int index = 0; index < kSeeds; ++index) {
      std::map<std::string, std::string> env{{"KILN_AUTH_PATH", store_.path().string()},
                                             {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                                             {"DISPLAY", ""},
                                             {"WAYLAND_DISPLAY", ""}};
      if (index % 2 == 1) {
        env["DBUS_SESSION_BUS_ADDRESS"] = "";
        env["XDG_RUNTIME_DIR"] = no_bus_runtime_.path().string();
      }
      seeds.push_back(std::make_unique<kiln_testing::ChildProcess>(
          kiln_testing::Command{.argv = {CREDPRIME_PATH, "svc://host/seed" + std::to_string(index), "r", "u",
                                         "token-" + std::to_string(index)},
                                .env = env}));
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);

    std::map<std::string, std::string> reported;  // remote -> plain token
    for (int index = 0; index < kSeeds; ++index) {
      const Outcome outcome = seeds[index]->wait(std::chrono::seconds(30));
      const std::string remote = "svc://host/seed" + std::to_string(index) + "/r";
      if (outcome.status == 0) {
        reported[remote] = "token-" + std::to_string(index);
      } else {
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_TRUE(outcome.err.starts_with("Error: ")) << outcome.err;
      }
    }
    EXPECT_FALSE(reported.empty());

    const Snapshot now = snapshot();
    std::vector<kiln_credential::KeyRecord> keys;
    for (const auto& bytes : {now.key_file, std::optional<std::string>(now.keyring_item)}) {
      if (auto record = record_of(bytes)) keys.push_back(std::move(*record));
    }
    ASSERT_TRUE(now.map.has_value());
    auto map = kiln_credential::parse_token_map(*now.map);
    ASSERT_TRUE(map.has_value()) << map.error().display();
    std::set<std::vector<std::uint8_t>> keys_used;
    std::set<std::pair<std::vector<std::uint8_t>, std::uint32_t>> sealed_with;
    std::size_t filed = 0;
    for (const auto& remote : map->remotes) {
      for (const auto& token : remote.token) {
        ++filed;
        bool opened = false;
        for (const auto& key : keys) {
          auto open = kiln_credential::open_user_token(key.key, token.token);
          if (!open) continue;
          opened = true;
          keys_used.insert(std::vector<std::uint8_t>(key.key.begin(), key.key.end()));
          EXPECT_TRUE(
              sealed_with.insert({std::vector<std::uint8_t>(key.key.begin(), key.key.end()), open->counter})
                  .second)
              << "counter " << open->counter << " sealed two tokens under one key";
          if (reported.contains(remote.remote)) {
            EXPECT_EQ(std::string(open->plaintext.begin(), open->plaintext.end() - 16),
                      reported[remote.remote]);
          }
        }
        EXPECT_TRUE(opened) << remote.remote << ": no key the user has opens it";
      }
    }
    EXPECT_EQ(keys_used.size(), 1u) << "the store holds tokens under " << keys_used.size() << " keys";
    EXPECT_EQ(filed, reported.size());
    for (const auto& [remote, plain] : reported) {
      const bool present = std::any_of(map->remotes.begin(), map->remotes.end(),
                                       [&](const auto& entry) { return entry.remote == remote; });
      EXPECT_TRUE(present) << remote << " reported but not filed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, KeySessionsPosixTest,
    ::testing::Values(
        // A key made without a bus lives in the fallback file; the desktop
        // finds and advances it there, and the keyring never gets a copy.
        Scenario{"made without a bus, then used from the desktop",
                 {{Step::kNoBus, true},
                  {Step::kDesktop, true},
                  {Step::kNoBus, true},
                  {Step::kDesktop, true},
                  {Step::kFallbackSelected, true}}},
        // A key in the keyring cannot be reached, or is not looked for: no
        // seed may make a new key over the stored tokens.
        Scenario{"kept in the keyring, then out of reach",
                 {{Step::kDesktop, true},
                  {Step::kDesktop, true},
                  {Step::kNoBus, false},
                  {Step::kStalledKeyring, false},
                  {Step::kFallbackSelected, false},
                  {Step::kLockedKeyring, false},
                  {Step::kDesktop, true}}},
        // The keyring reads but will not store: a key found there cannot
        // be advanced, so the seed fails and writes no plain-text copy; a
        // new store's key goes to the fallback file and stays there.
        Scenario{"kept in the keyring that refuses to save",
                 {{Step::kDesktop, true}, {Step::kSaveRefused, false}, {Step::kDesktop, true}}},
        Scenario{"new store while the keyring refuses to save",
                 {{Step::kSaveRefused, true}, {Step::kDesktop, true}, {Step::kNoBus, true}}},
        // The user starts over without a bus: the keyring still holds the
        // old key, the fallback file the new one, and the map's tokens say
        // which is the store's.
        Scenario{"started over without a bus while the keyring keeps the old key",
                 {{Step::kDesktop, true},
                  {Step::kStartOver, true},
                  {Step::kNoBus, true},
                  {Step::kDesktop, true},
                  {Step::kNoBus, true},
                  {Step::kDesktop, true}}},
        // A fresh store behind a locked keyring holds no item: the key is
        // made, the keyring cannot take it, so it lands in the fallback file,
        // where the desktop finds it once the keyring is open again.
        Scenario{"fresh store behind a locked keyring",
                 {{Step::kLockedKeyring, true}, {Step::kDesktop, true}, {Step::kNoBus, true}}}),
    [](const ::testing::TestParamInfo<Scenario>& scenario) {
      std::string name;
      for (const char c : std::string(scenario.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
