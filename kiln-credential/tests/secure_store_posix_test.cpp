// The Secret Service client beyond the contract that every client keeps
// (secure_store_test.cpp): the attributes only it refuses, what it does when
// no store can be reached or the service stalls, and, against a real Secret
// Service, a locked collection, a restarted daemon, items changed by other
// tools and an entry matched twice.
//
// Tests that talk to a bus run in a fresh process (a gtest death test in the
// "threadsafe" style, which starts the test binary again): GIO keeps one
// session-bus connection per process, so a bus set up for one test must not
// be seen by another. Those processes start their own dbus-daemon, and for the
// locked collection their own gnome-keyring-daemon, in a temporary folder; the
// daemons go away with the bus. The tests that use the Secret Service of the
// surrounding session run only when KILN_TEST_SECRET_SERVICE=1, which
// scripts/with-keyring.sh sets after starting a throw-away keyring.
//
// Over 400 lines because each real-service case needs its own keyring state
// (locked, restarted, items made by another tool) set up around it.

#include "kiln_credential/secure_store.hpp"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kiln_base/environment.hpp"
#include "kiln_testing/fixtures.hpp"
#include "kiln_testing/child_process.hpp"
#include "kiln_testing/platform_secure_store.hpp"
#include "kiln_testing/private_keyring.hpp"
#include "support/same_secret.hpp"

// Under ThreadSanitizer: GLib and libsecret are not instrumented, so the
// sanitizer sees their threads touch shared memory but not the atomics and
// futexes that order those accesses, and reports races inside them that are
// not there. Only reports involving those libraries are silenced; races in
// our own code are still reported. Other builds never call this.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libsecret-1.so.0\n"
         "race:libglib-2.0.so.0\n"
         "race:libgio-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "race:libsecret-1.so.0\n";
}

namespace kiln_credential {
namespace {

using kiln_testing::PrivateBus;
using kiln_testing::secret_service_owner;
using kiln_testing::start_keyring_daemon;
using kiln_testing::start_private_keyring;
using testing::same_secret;
using Kind = SecureStoreError::Kind;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kTestService = "com.brightmoor.kiln-test";
using kiln_testing::kLoginCollection;

// ---------------------------------------------------------------------------
// Attributes: no bus involved.

TEST(SecureStoreClientPosixTest, CreateEntryRejectsAttributesTheStoreCannotCarry) {
  using namespace std::string_view_literals;
  struct Row {
    const char* name;
    std::string_view target;
    std::string_view service;
    std::string_view user;
    std::string_view display;
  };
  const Row rows[] = {
      {"service not UTF-8", "key", "\xc3\x28", "user", "Attribute service is invalid: not valid UTF-8"},
      {"NUL in user", "key", "svc", "us\0er"sv, "Attribute user is invalid: contains a NUL character"},
      {"NUL in target", "k\0ey"sv, "svc", "user", "Attribute target is invalid: contains a NUL character"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto entry = platform_secure_store_client().create_entry(row.target, row.service, row.user);
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().kind(), Kind::kAttributeInvalid);
    EXPECT_EQ(entry.error().display(), row.display);
  }
}

TEST(SecureStoreClientPosixTest, CreateEntryTouchesNoStorage) {
  // Pointing the bus at nothing shows that making a handle does not connect:
  // it succeeds, and only the first read finds out.
  kiln_testing::TempDir dir;
  kiln_testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  for (const auto user : {"identity", ""}) {
    SCOPED_TRACE(user);
    auto entry =
        platform_secure_store_client().create_entry("kiln_encryption_key", "com.brightmoor.zel", user);
    EXPECT_TRUE(entry.has_value());
  }
}

// ---------------------------------------------------------------------------
// Helpers for the tests that run in a fresh process.

std::string unique_target(std::string_view purpose) {
  std::random_device seed;
  return fmt::format("kiln_test_{}_{}_{:x}", purpose, getpid(),
                     std::uniform_int_distribution<std::uint64_t>()(seed));
}

bool libsecret_loaded() {
  void* handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

bool on_path(const char* program) {
  const auto path = kiln_base::read_env("PATH");
  if (!path) return false;
  std::string_view rest = *path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Writes one line "<call> -> <structured rendering>" for a finished call;
// the parent process matches these lines. Never prints secret bytes.
template <typename T>
void report(std::string_view call, const std::expected<T, SecureStoreError>& result) {
  const std::string outcome = result.has_value() ? std::string("ok") : result.error().debug();
  std::fprintf(stderr, "%.*s -> %s\n", static_cast<int>(call.size()), call.data(), outcome.c_str());
}

void report_both_calls(std::string_view target) {
  auto entry = platform_secure_store_client().create_entry(target, kTestService, "identity");
  if (!entry) {
    report("create", entry);
    return;
  }
  report("get", (*entry)->get_secret());
  const Bytes record{2, 0, 0, 0, 0xaa, 0x00, 0x55};
  report("set", (*entry)->set_secret(record));
}

// Points the process at a bus of its own that serves nothing but what
// `dir`/services offers; null when it did not start.
std::unique_ptr<PrivateBus> start_bare_bus(const kiln_testing::TempDir& dir) {
  kiln_testing::write_bus_config(
      dir / "bus.conf", {.listen = "unix:path=" + (dir / "bus").string(), .service_dir = dir / "services"});
  auto bus =
      std::make_unique<PrivateBus>(std::vector<std::string>{"--config-file=" + (dir / "bus.conf").string()});
  if (bus->address().empty()) return nullptr;
  kiln_base::set_env("DBUS_SESSION_BUS_ADDRESS", bus->address());
  return bus;
}

// The scenarios below run in the child process and return its exit status:
// 0 once the calls ran (the parent judges their lines), 2 when the scene
// could not be set up.

int scenario_dead_bus_socket() {
  kiln_testing::TempDir dir;
  // A socket file nobody listens on: connecting is refused at once.
  const auto socket_path = dir / "bus";
  const int socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 2;
  close(socket_fd);
  kiln_base::set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string());

  std::fprintf(stderr, "loaded at start: %d\n", libsecret_loaded());
  auto entry = platform_secure_store_client().create_entry(unique_target("dead"), kTestService, "identity");
  std::fprintf(stderr, "loaded after create: %d\n", libsecret_loaded());
  if (!entry) return 2;
  report("get", (*entry)->get_secret());
  std::fprintf(stderr, "loaded after get: %d\n", libsecret_loaded());
  report("set", (*entry)->set_secret(Bytes{1, 2, 3}));
  return 0;
}

int scenario_no_session_bus() {
  kiln_testing::TempDir runtime_dir;
  kiln_base::unset_env("DBUS_SESSION_BUS_ADDRESS");
  kiln_base::set_env("XDG_RUNTIME_DIR", runtime_dir.path().string());
  report_both_calls(unique_target("nobus"));
  std::fprintf(stderr, "loaded after calls: %d\n", libsecret_loaded());
  return 0;
}

int scenario_bus_without_secret_service() {
  kiln_testing::TempDir dir;
  const auto bus = start_bare_bus(dir);
  if (bus == nullptr) return 2;
  report_both_calls(unique_target("noservice"));
  return 0;
}

int scenario_secret_service_never_answers() {
  kiln_testing::TempDir dir;
  const auto bus = start_bare_bus(dir);
  if (bus == nullptr) return 2;
  // The bus holds every call to the service while it "starts", and the
  // service never claims its name; the stand-in ends by itself.
  kiln_testing::write_file(dir / "services" / "org.freedesktop.secrets.service",
                           "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 12\n");
  report_both_calls(unique_target("silent"));
  return 0;
}

int scenario_locked_collection() {
  kiln_testing::TempDir home;
  const auto bus = start_private_keyring(home);
  if (bus == nullptr) return 2;

  auto entry = platform_secure_store_client().create_entry(unique_target("locked"), kTestService, "identity");
  if (!entry) return 2;
  report("set while unlocked", (*entry)->set_secret(Bytes{4, 0, 0, 0, 9, 9}));
  report("get while unlocked", (*entry)->get_secret());
  if (!kiln_testing::lock_login_collection()) return 2;
  report("get while locked", (*entry)->get_secret());
  report("set while locked", (*entry)->set_secret(Bytes{5, 0, 0, 0, 1}));
  return 0;
}

// The keyring daemon is replaced by a new one while the process keeps its
// session with the old one, as when the daemon restarts under a long-running
// host.
int scenario_keyring_daemon_restarted() {
  kiln_testing::TempDir home;
  const auto bus = start_private_keyring(home);
  if (bus == nullptr) return 2;
  auto entry =
      platform_secure_store_client().create_entry(unique_target("restart"), kTestService, "identity");
  if (!entry) return 2;
  report("set before restart", (*entry)->set_secret(Bytes{6, 0, 0, 0, 7}));
  report("get before restart", (*entry)->get_secret());
  const std::string old_owner = secret_service_owner();
  if (old_owner.empty() || !start_keyring_daemon(/*replace=*/true)) return 2;
  // The old daemon hands over the name and exits; wait for that.
  if (kiln_testing::wait_for_new_secret_service_owner(old_owner).empty()) return 2;
  report("get after restart", (*entry)->get_secret());
  const auto read = (*entry)->get_secret();
  report("get again", read);
  if (read && *read != Bytes{6, 0, 0, 0, 7}) return 3;
  report("set again", (*entry)->set_secret(Bytes{7, 0, 0, 0, 8}));
  return 0;
}

// A POSIX extended regular expression matching `text` literally.
std::string literal(std::string_view text) {
  std::string pattern;
  for (const char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// A pattern for `lines` in this order, allowing other output (daemons talk
// on the same stream) before and between them.
std::string in_order(std::initializer_list<std::string> lines) {
  std::string pattern;
  for (const auto& line : lines) {
    if (!pattern.empty()) pattern += "(.*\n)?";
    pattern += line;
    pattern += '\n';
  }
  return pattern;
}

class SecureStoreProcessPosixTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SecureStoreProcessPosixTest, DeadBusSocketFailsWithNoStorageAccess) {
  // libsecret is loaded by the first call that needs it, not by making the
  // handle, and a bus that refuses the connection is no storage access.
  const std::string refused = literal(R"(NoStorageAccess("Could not connect: Connection refused"))");
  EXPECT_EXIT(std::exit(scenario_dead_bus_socket()), ::testing::ExitedWithCode(0),
              in_order({"loaded at start: 0", "loaded after create: 0", "get -> " + refused,
                        "loaded after get: 1", "set -> " + refused}));
}

TEST_F(SecureStoreProcessPosixTest, NoSessionBusFailsBeforeLoadingAnything) {
  // Without an address GLib would try to autolaunch a bus; the client stops
  // first, and never loads libsecret.
  const std::string no_bus = literal(
      R"(NoStorageAccess("no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR has no bus socket"))");
  EXPECT_EXIT(std::exit(scenario_no_session_bus()), ::testing::ExitedWithCode(0),
              in_order({"get -> " + no_bus, "set -> " + no_bus, "loaded after calls: 0"}));
}

TEST_F(SecureStoreProcessPosixTest, BusWithoutSecretServiceFailsWithNoStorageAccess) {
  if (!on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  const std::string unknown = literal(
      R"(NoStorageAccess("The name org.freedesktop.secrets was not provided by any .service files"))");
  EXPECT_EXIT(std::exit(scenario_bus_without_secret_service()), ::testing::ExitedWithCode(0),
              in_order({"get -> " + unknown, "set -> " + unknown}));
}

TEST_F(SecureStoreProcessPosixTest, SecretServiceThatNeverAnswersIsCutOffByTheTimeLimit) {
  if (!on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  const std::string silent =
      literal(R"(NoStorageAccess("the Secret Service did not answer within 4000 ms"))");
  EXPECT_EXIT(std::exit(scenario_secret_service_never_answers()), ::testing::ExitedWithCode(0),
              in_order({"get -> " + silent, "set -> " + silent}));
}

TEST_F(SecureStoreProcessPosixTest, LockedCollectionIsAFailureNamingItNotAMissingEntry) {
  if (kiln_base::read_env("KILN_TEST_SECRET_SERVICE") != "1") {
    GTEST_SKIP() << "needs gnome-keyring; run under scripts/with-keyring.sh (KILN_TEST_SECRET_SERVICE=1)";
  }
  // The libsecret lookup would answer "nothing found" here; the client must
  // say that the item exists but is locked. No prompt can be shown, so the
  // unlock fails at once rather than at the time limit.
  const std::string locked =
      literal(fmt::format(R"(PlatformFailure("the collection {} that holds the entry is locked and )"
                          "could not be unlocked: ",
                          kLoginCollection)) +
      "[^\n]*";
  EXPECT_EXIT(std::exit(scenario_locked_collection()), ::testing::ExitedWithCode(0),
              in_order({"set while unlocked -> ok", "get while unlocked -> ok",
                        "get while locked -> " + locked, "set while locked -> " + locked}));
}

TEST_F(SecureStoreProcessPosixTest, RestartedKeyringDaemonCostsOneFailedCallThenWorks) {
  if (kiln_base::read_env("KILN_TEST_SECRET_SERVICE") != "1") {
    GTEST_SKIP() << "needs gnome-keyring; run under scripts/with-keyring.sh (KILN_TEST_SECRET_SERVICE=1)";
  }
  // The first call after the restart fails: its session belongs to the old
  // daemon. That failure lets the process's service object go, so the next
  // call opens a new session and reads what the old daemon stored. The
  // daemons write on the same stream, without ending their lines, so a
  // report may follow their text on one line.
  EXPECT_EXIT(std::exit(scenario_keyring_daemon_restarted()), ::testing::ExitedWithCode(0),
              in_order({"[^\n]*set before restart -> ok", "[^\n]*get before restart -> ok",
                        "[^\n]*get after restart -> PlatformFailure[^\n]*", "[^\n]*get again -> ok",
                        "[^\n]*set again -> ok"}));
}

// ---------------------------------------------------------------------------
// Against the Secret Service of the surrounding session.

class SecretServicePosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = kiln_testing::platform_secure_store_unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }

  // Removes every item the test made, whatever the outcome.
  void TearDown() override {
    for (const auto& target : targets_) kiln_testing::remove_platform_secret(target, kTestService);
  }

  // A handle for a target no other test or run uses.
  std::unique_ptr<SecureStoreEntry> make_entry(std::string_view purpose, std::string_view user = "identity") {
    targets_.push_back(unique_target(purpose));
    return make_entry_for(targets_.back(), user);
  }

  static std::unique_ptr<SecureStoreEntry> make_entry_for(std::string_view target,
                                                          std::string_view user = "identity") {
    auto entry = platform_secure_store_client().create_entry(target, kTestService, user);
    EXPECT_TRUE(entry.has_value()) << entry.error().display();
    return entry ? std::move(*entry) : nullptr;
  }

  std::vector<std::string> targets_;
};

// A write after a read goes first to the item that was read. Another tool
// may have removed that item meanwhile, or replaced it with a new one under
// the same attributes; the write must then still land, in exactly one item.
TEST_F(SecretServicePosixTest, WriteAfterReadLandsWhenTheItemWasRemovedOrRemadeMeanwhile) {
  if (!on_path("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
  const struct {
    const char* name;
    const char* meanwhile;  // run between the read and the write
  } rows[] = {
      {"nothing", "true"},
      {"removed", "secret-tool clear target \"$T\" service \"$S\""},
      {"removed and made again",
       "secret-tool clear target \"$T\" service \"$S\" && printf other | secret-tool store "
       "--label=kiln-test target \"$T\" service \"$S\" user identity"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto entry = make_entry("write-after-read");
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->set_secret(Bytes{1, 1}).has_value());
    ASSERT_TRUE(same_secret(entry->get_secret(), Bytes{1, 1}));
    ASSERT_EQ(kiln_testing::run_process({.argv = {"sh", "-c", row.meanwhile},
                                         .env = {{"T", targets_.back()}, {"S", std::string(kTestService)}}})
                  .status,
              0);
    const auto written = entry->set_secret(Bytes{2, 2, 2});
    ASSERT_TRUE(written.has_value()) << written.error().display();
    // A fresh handle searches: one item, holding the new secret.
    auto reader = make_entry_for(targets_.back());
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(same_secret(reader->get_secret(), Bytes{2, 2, 2}));
    // And the handle that wrote keeps working on the item it wrote.
    ASSERT_TRUE(entry->set_secret(Bytes{3}).has_value());
    EXPECT_TRUE(same_secret(reader->get_secret(), Bytes{3}));
  }
}

// The target alone names an entry on Windows; here the user is part of its
// name too.
TEST_F(SecretServicePosixTest, EntriesDifferingOnlyInTheUserKeepTheirOwnSecrets) {
  const std::string target = unique_target("mix");
  targets_.push_back(target);
  const struct {
    const char* name;
    std::string target;
    std::string user;
    Bytes secret;
  } rows[] = {
      {"base", target, "identity", Bytes{1, 1, 1}},
      {"other user", target, "someone-else", Bytes{3}},
      {"empty user", target, "", Bytes{4, 0, 4}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto entry = make_entry_for(row.target, row.user);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->set_secret(row.secret).has_value());
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto entry = make_entry_for(row.target, row.user);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(same_secret(entry->get_secret(), row.secret));
  }
}

TEST_F(SecretServicePosixTest, ItemIsFoundByItsThreeAttributesFromOtherTools) {
  if (!on_path("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
  auto entry = make_entry("interop");
  ASSERT_NE(entry, nullptr);
  const std::string text = "kiln-test-value";
  ASSERT_TRUE(entry->set_secret(Bytes(text.begin(), text.end())).has_value());
  const auto lookup =
      kiln_testing::run_process({.argv = {"secret-tool", "lookup", "target", targets_.back(), "service",
                                          std::string(kTestService), "user", "identity"}});
  ASSERT_EQ(lookup.status, 0);
  EXPECT_TRUE(lookup.out == text) << "secret-tool read other bytes";
}

TEST_F(SecretServicePosixTest, TwoMatchingItemsAreAmbiguousForReadAndWrite) {
  if (!on_path("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
  auto entry = make_entry("ambiguous");
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->set_secret(Bytes{7, 7}).has_value());
  // An item with one attribute more also matches the entry's three.
  ASSERT_EQ(kiln_testing::run_process(
                {.argv = {"secret-tool", "store", "--label=kiln-test", "target", targets_.back(), "service",
                          std::string(kTestService), "user", "identity", "extra", "1"},
                 .input = "x"})
                .status,
            0);
  const auto read = entry->get_secret();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), Kind::kAmbiguous);
  EXPECT_THAT(read.error().display(),
              ::testing::MatchesRegex("Entry is matched by 2 credentials: \\[\"/org/freedesktop/secrets/"
                                      "collection/login/[0-9]+\", \"/org/freedesktop/secrets/"
                                      "collection/login/[0-9]+\"\\]"));
  const auto written = entry->set_secret(Bytes{8});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), Kind::kAmbiguous);
}

}  // namespace
}  // namespace kiln_credential
