// What credprime says on standard error, end to end: on a failure, the
// error's structured rendering on one line and a sentence a person can act
// on, naming the file or saying what to do, on a second, and nothing more;
// after a successful seed, one note per thing its user should know (the key
// went to the fallback file, the remote has no host), and none otherwise.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/credprime_fixture.hpp"

namespace {

using namespace kiln_credprime_testing;  // the fixture and its helpers

// The lines of `text`, which must end in a line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "the text does not end in a line feed: " << text;
  return lines;
}

// A failed seed: status 1, nothing on standard output, and on standard error
// exactly the structured line and the readable one; the readable one holds
// every one of `mentions`. Returns the two lines.
std::vector<std::string> expect_two_line_failure(const Outcome& outcome,
                                                 const std::vector<std::string>& mentions) {
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  const std::vector<std::string> lines = lines_of(outcome.err);
  EXPECT_EQ(lines.size(), 2u) << outcome.err;
  if (lines.size() != 2) return lines;
  EXPECT_TRUE(lines[0].starts_with("Error: Internal(")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("credprime: ")) << lines[1];
  // A sentence, not the structured rendering again.
  for (const std::string_view structured : {"Internal(", "Traced", "StringError", "Os {", "source:"}) {
    EXPECT_EQ(lines[1].find(structured), std::string::npos) << lines[1];
  }
  for (const std::string& mention : mentions) {
    EXPECT_NE(lines[1].find(mention), std::string::npos) << mention << " in: " << lines[1];
  }
  return lines;
}

class CredprimeMessagesPosixTest : public CredprimePosixTest {
 protected:
  std::string quoted(const std::filesystem::path& path) const { return "\"" + path.string() + "\""; }
};

TEST_F(CredprimeMessagesPosixTest, EachFailureEndsWithOneSentenceThatNamesTheFileOrWhatToDo) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> mentions;
  };
  const std::string map = quoted(token_map());
  const std::string key = quoted(key_file());
  const Case cases[] = {
      {"unreadable map",
       [&] { write_file(token_map(), "remotes = ["); },
       {"Failed to load token map: " + map + ": "}},
      {"map that is a folder",
       [&] {
         std::filesystem::remove(token_map());
         std::filesystem::create_directories(token_map() / "inside");
       },
       {map, "directory"}},
      {"store folder every user may write",
       [&] { std::filesystem::permissions(base_.path(), std::filesystem::perms::all); },
       {"The store folder " + quoted(base_.path()) + " may be changed by every user",
        "chmod 700 " + quoted(base_.path())}},
      {"damaged key file",
       [&] { write_key_file("short"); },
       {"The encryption key record in the fallback file " + key + " is damaged", "restore it from a copy"}},
      {"key file that is a folder",
       [&] {
         std::filesystem::remove(key_file());
         std::filesystem::create_directory(key_file());
       },
       {key, "move it away"}},
      {"tokens stored under a key that is gone",
       [&] { std::filesystem::remove(key_file()); },
       {"Encryption key not found", "move " + map + " away"}},
      {"lock file that is a folder",
       [&] {
         std::filesystem::remove(base_.path() / "tokens.toml.lock");
         std::filesystem::create_directory(base_.path() / "tokens.toml.lock");
       },
       {"Failed to acquire lock file " + quoted(base_.path() / "tokens.toml.lock")}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    for (const auto& name : names_in(base_.path())) std::filesystem::remove_all(base_.path() / name);
    std::filesystem::permissions(base_.path(), std::filesystem::perms::owner_all);
    ASSERT_EQ(seed({"svc://h", "r", "alice", "a-token"}).status, 0);
    row.arrange();
    const auto before = folder_state(base_.path());

    expect_two_line_failure(seed({"svc://h", "r", "bob", "b-token"}), row.mentions);
    EXPECT_EQ(folder_state(base_.path()), before);
  }
}

TEST_F(CredprimeMessagesPosixTest, StorePathUnderARegularFileIsNamedOnBothLines) {
  auto values = env();
  values["KILN_AUTH_PATH"] = "/etc/passwd/store";
  const auto lines =
      expect_two_line_failure(Child({"svc://h", "r", "u", "t"}, values).wait(),
                              {"\"/etc/passwd/store\": " + std::string(std::strerror(ENOTDIR))});
  ASSERT_EQ(lines.size(), 2u);
  // The structured line quotes the path with its quotes escaped.
  EXPECT_NE(lines[0].find("\\\"/etc/passwd/store\\\""), std::string::npos) << lines[0];
}

// A store folder its owner cannot write. Root writes it all the same, so as
// root the seeds run as another user who owns the store.
TEST_F(CredprimeMessagesPosixTest, ReadOnlyStoreFolderNamesTheFileThatCouldNotBeWritten) {
  std::vector<std::string> launcher;
  if (::geteuid() == 0) {
    if (!std::filesystem::exists("/usr/bin/setpriv"))
      GTEST_SKIP() << "as root, needs setpriv to run as another user";
    launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    ASSERT_EQ(::chown(base_.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(base_.path().c_str(), 0700), 0);
  const Outcome first = Child({"svc://h", "r", "alice", "a-token"}, env(), {}, launcher).wait();
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(::chmod(base_.path().c_str(), 0500), 0);
  const auto before = folder_state(base_.path());

  // The key's counter goes forward first: the key file is what cannot be
  // replaced.
  expect_two_line_failure(Child({"svc://h", "r", "bob", "b-token"}, env(), {}, launcher).wait(),
                          {quoted(key_file()), std::strerror(EACCES)});
  EXPECT_EQ(folder_state(base_.path()), before);
}

// Against a keyring of the test's own: stored tokens whose key is in the
// keyring, which this seed cannot reach or finds locked.
class CredprimeMessagesKeyringPosixTest : public CredprimeMessagesPosixTest {
 protected:
  void SetUp() override {
    const std::string why_not = keyring_.start();
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }

  std::map<std::string, std::string> keyring_env() const {
    auto values = env(/*fallback=*/false);
    for (const auto& [name, value] : keyring_.env()) values[name] = value;
    return values;
  }

  PrivateKeyring keyring_;
  TempDir empty_runtime_;
};

TEST_F(CredprimeMessagesKeyringPosixTest, KeyringOutOfReachSaysWhatToDo) {
  ASSERT_EQ(Child({"svc://h", "r", "alice", "a-token"}, keyring_env()).wait().status, 0);
  ASSERT_EQ(keyring_.key_record().size(), 36u);
  const std::string map = quoted(token_map());

  // No session bus at all.
  auto no_bus = keyring_env();
  no_bus["XDG_RUNTIME_DIR"] = empty_runtime_.path().string();
  const auto before = folder_state(base_.path());
  expect_two_line_failure(
      Child({"svc://h", "r", "bob", "b-token"}, no_bus, {}, {"env", "-u", "DBUS_SESSION_BUS_ADDRESS"}).wait(),
      {"Encryption key not found", "no D-Bus session bus", "Seed where the keyring can be reached",
       "move " + map + " away"});
  EXPECT_EQ(folder_state(base_.path()), before);

  // The keyring answers, locked, and no prompt can be shown.
  ASSERT_TRUE(keyring_.lock());
  expect_two_line_failure(
      Child({"svc://h", "r", "bob", "b-token"}, keyring_env()).wait(),
      {"Encryption key not found", "is locked", "Unlock the keyring", "move " + map + " away"});
  EXPECT_EQ(folder_state(base_.path()), before);
}

// A new store seeded where the keyring was chosen but cannot be reached: the
// key goes to the fallback file, and the user is told where and why.
TEST_F(CredprimeMessagesPosixTest, KeyPutInTheFallbackFileIsNotedOnlyWhenTheKeyringWasChosen) {
  TempDir empty_runtime;
  auto no_bus = env(/*fallback=*/false);
  no_bus["XDG_RUNTIME_DIR"] = empty_runtime.path().string();
  no_bus["DISPLAY"] = "";
  no_bus["WAYLAND_DISPLAY"] = "";
  const std::vector<std::string> without_bus = {"env", "-u", "DBUS_SESSION_BUS_ADDRESS"};

  const Outcome first =
      Child({"https://auth.example.com/", "repo", "alice", "t1"}, no_bus, {}, without_bus).wait();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  const auto lines = lines_of(first.err);
  ASSERT_EQ(lines.size(), 2u) << first.err;
  EXPECT_EQ(lines[0], "seeded authz token under 'https://auth.example.com/repo' for alice");
  EXPECT_TRUE(lines[1].starts_with("credprime: the store's new encryption key is in the fallback file " +
                                   quoted(key_file()) + ", protected only by the file's permissions"))
      << lines[1];
  EXPECT_NE(lines[1].find("no D-Bus session bus"), std::string::npos) << lines[1];
  EXPECT_EQ(read_file(key_file()).size(), 36u);

  // The next seed keeps using that file, and that is no news.
  const Outcome second =
      Child({"https://auth.example.com/", "repo", "bob", "t2"}, no_bus, {}, without_bus).wait();
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "seeded authz token under 'https://auth.example.com/repo' for bob\n");

  // Chosen by hand, the fallback file is what was asked for.
  for (const auto& name : names_in(base_.path())) std::filesystem::remove(base_.path() / name);
  const Outcome chosen = seed({"https://auth.example.com/", "repo", "alice", "t1"});
  EXPECT_EQ(chosen.status, 0);
  EXPECT_EQ(chosen.out, "");
  EXPECT_EQ(chosen.err, "seeded authz token under 'https://auth.example.com/repo' for alice\n");
  EXPECT_EQ(read_file(key_file()).size(), 36u);
}

TEST_F(CredprimeMessagesPosixTest, RemoteWithoutAHostIsNotedAsFiled) {
  struct Case {
    std::string auth_url;
    std::string repo;
    std::string filed;
    bool noted;
  };
  const Case cases[] = {
      {"my-repo", "https://auth.example.com", "my-repo/https://auth.example.com", true},
      {"my-repo/", "https://auth.example.com/", "my-repo/https://auth.example.com", true},
      {"auth.example.com", "my-repo", "auth.example.com/my-repo", true},
      {"https://auth.example.com/", "my-repo", "https://auth.example.com/my-repo", false},
      {"svc://h", "my-repo", "svc://h/my-repo", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.auth_url + " " + row.repo);
    std::filesystem::remove(token_map());
    const Outcome outcome = seed({row.auth_url, row.repo, "alice", "-"}, "the-token\n");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    std::string expected = "seeded authz token under '" + row.filed + "' for alice\n";
    if (row.noted) {
      expected +=
          "credprime: '" + row.filed +
          "' is not a URL with a host, so no root domain was filed with the token; if that was not "
          "meant, give auth_url as a URL first (such as https://auth.example.com/) and the repository "
          "second\n";
    }
    EXPECT_EQ(outcome.err, expected);
    // The note says what was filed.
    const TokenMap map = stored_map();
    ASSERT_EQ(map.remotes.size(), 1u);
    EXPECT_EQ(map.remotes[0].remote, row.filed);
    EXPECT_EQ(map.remotes[0].token[0].acceptable_root_domains.empty(), row.noted);
  }
}

}  // namespace
