// The credprime command end to end: the built binary run as a child process
// on a private store, its exact output, exit status and files.

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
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

namespace {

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
                                      const std::map<std::string, std::string>& env,
                                      std::string_view input, const std::vector<std::string>& launcher) {
    kiln_testing::Command command{.argv = launcher, .env = env, .input = std::string(input)};
    command.argv.push_back(CREDPRIME_PATH);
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
    std::filesystem::permissions(key_file(), std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write);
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

TEST_F(CredprimePosixTest, TooFewArgumentsPrintOnlyTheUsage) {
  for (std::size_t count = 0; count <= 3; ++count) {
    SCOPED_TRACE(count);
    const std::vector<std::string> arguments(count, "a");
    const Outcome outcome = seed(arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, kUsage);
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(base_.path()));
}

// --help, -h and --version answer on standard output, and only as the one
// argument; beside others they are ordinary arguments.
TEST_F(CredprimePosixTest, HelpAndVersionAnswerOnStandardOutput) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"--help"}, 0, std::string(kUsage), ""},
      {{"-h"}, 0, std::string(kUsage), ""},
      {{"--version"}, 0, "credprime " CREDPRIME_VERSION "\n", ""},
      {{"--help", "x"}, 2, "", std::string(kUsage)},
      {{"--version", "--help"}, 2, "", std::string(kUsage)},
      {{"-help"}, 2, "", std::string(kUsage)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.arguments.front() + " and " + std::to_string(row.arguments.size() - 1) + " more");
    const Outcome outcome = seed(row.arguments);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err, row.err);
  }
  EXPECT_TRUE(std::filesystem::is_empty(base_.path()));
}

TEST_F(CredprimePosixTest, FirstSeedMakesTheKeyAndFilesTheSealedToken) {
  const Outcome outcome = seed({"https://Auth.Example.com/", "repo", "alice", "s3cret-token"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "seeded authz token under 'https://Auth.Example.com/repo' for alice\n");
  EXPECT_EQ(outcome.out, "");

  EXPECT_EQ(read_file(key_file()).size(), 36u);
  EXPECT_EQ(stored_key().counter, 2u);
  EXPECT_TRUE(std::filesystem::exists(base_.path() / "sec-kiln_encryption_key.lock"));
  EXPECT_TRUE(std::filesystem::exists(base_.path() / "tokens.toml.lock"));

  const std::string text = read_file(token_map());
  const TokenMap map = stored_map();
  ASSERT_EQ(map.remotes.size(), 1u);
  ASSERT_EQ(map.remotes[0].token.size(), 1u);
  const auto& token = map.remotes[0].token[0];
  EXPECT_EQ(map.remotes[0].remote, "https://Auth.Example.com/repo");
  EXPECT_EQ(token.user_id, "alice");
  EXPECT_EQ(token.acceptable_root_domains, std::vector<std::string>{"auth.example.com"});
  EXPECT_TRUE(token.token.starts_with("AQAAA"));
  EXPECT_EQ(text, "[[remotes]]\nremote = \"https://Auth.Example.com/repo\"\n\n[[remotes.token]]\n"
                  "user_id = \"alice\"\ntoken = \"" + token.token +
                      "\"\nacceptable_root_domains = [\"auth.example.com\"]\n");
  EXPECT_EQ(open(token.token), (std::pair<std::string, std::uint32_t>{"s3cret-token", 1}));
  EXPECT_EQ(text.find("s3cret-token"), std::string::npos);

  // A second run finds the key and takes the next counter.
  ASSERT_EQ(seed({"https://auth.example.com", "repo", "bob", "t2"}).status, 0);
  EXPECT_EQ(stored_key().counter, 3u);
  const TokenMap second = stored_map();
  ASSERT_EQ(second.remotes.size(), 2u);
  EXPECT_EQ(open(second.remotes[1].token[0].token).second, 2u);
}

TEST_F(CredprimePosixTest, RemoteKeyAndDomainList) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line_remote;
    std::string filed_remote;
    std::vector<std::string> domains;
  };
  const Case cases[] = {
      {{"svc://a///", "x", "u", "t"}, "svc://a/x", "svc://a/x", {"a"}},
      {{"svc://a/p/", "x", "u", "t"}, "svc://a/p/x", "svc://a/p/x", {"a"}},
      {{"///", "x", "u", "t"}, "/x", "/x", {}},
      {{"svc://a", "x/", "u", "t"}, "svc://a/x", "svc://a/x", {"a"}},
      {{"http://10.0.0.1:80", "r", "u", "t", ",d1,,d2,"}, "http://10.0.0.1:80/r",
       "http://10.0.0.1:80/r", {"d1", "d2", "http://10.0.0.1/r"}},
      {{"svc://h", "r", "u", "t", " d1,d1", "ignored", "too"}, "svc://h/r", "svc://h/r",
       {" d1", "d1", "h"}},
      {{"svc://h", "r", "u", "t", ""}, "svc://h/r", "svc://h/r", {"h"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.line_remote);
    std::filesystem::remove(token_map());
    const Outcome outcome = seed(row.arguments);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "seeded authz token under '" + row.line_remote + "' for u\n");
    const TokenMap map = stored_map();
    ASSERT_EQ(map.remotes.size(), 1u);
    EXPECT_EQ(map.remotes[0].remote, row.filed_remote);
    EXPECT_EQ(map.remotes[0].token[0].acceptable_root_domains, row.domains);
  }
}

TEST_F(CredprimePosixTest, SeedingAgainReplacesInPlaceAndKeepsTheRefreshToken) {
  write_file(token_map(),
             "[[remotes]]\nremote = \"svc://h/r\"\n\n[[remotes.token]]\nuser_id = \"a\"\n"
             "token = \"old-a\"\nacceptable_root_domains = [\"x\"]\nrefresh_token = \"F1\"\n\n"
             "[[remotes.token]]\nuser_id = \"b\"\ntoken = \"old-b\"\nacceptable_root_domains = []\n\n"
             "[[remotes]]\nremote = \"svc://other/r\"\ntoken = []\n");
  write_key_file(std::string("\x05\0\0\0", 4) + std::string(32, '\x42'));

  ASSERT_EQ(seed({"svc://h/", "r", "a", "new-a", "d"}).status, 0);
  const TokenMap map = stored_map();
  ASSERT_EQ(map.remotes.size(), 2u);
  ASSERT_EQ(map.remotes[0].token.size(), 2u);
  const auto& replaced = map.remotes[0].token[0];
  EXPECT_EQ(replaced.user_id, "a");
  EXPECT_EQ(replaced.refresh_token, "F1");
  EXPECT_EQ(replaced.acceptable_root_domains, (std::vector<std::string>{"d", "h"}));
  EXPECT_EQ(open(replaced.token), (std::pair<std::string, std::uint32_t>{"new-a", 5}));
  EXPECT_EQ(map.remotes[0].token[1].token, "old-b");
  EXPECT_TRUE(map.remotes[1].token.empty());
  EXPECT_NE(read_file(token_map()).find("acceptable_root_domains = [\n    \"d\",\n    \"h\",\n]\n"),
            std::string::npos);
}

TEST_F(CredprimePosixTest, TokenFromStandardInput) {
  const Outcome outcome = seed({"svc://h", "r", "u", "-"}, "piped token\r\nsecond line\n");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(open(stored_map().remotes[0].token[0].token).first, "piped token");

  const Outcome empty = seed({"svc://h", "r", "u", "-"}, "");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: no token on standard input\n");
}

TEST_F(CredprimePosixTest, ArgumentThatIsNotUnicodeStopsWithStatus101) {
  const Outcome outcome = seed({"svc://h", "r", "u\xff", "t"});
  EXPECT_EQ(outcome.status, 101);
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(std::filesystem::exists(token_map()));
  EXPECT_EQ(seed({"\xc3"}).status, 101);
}

TEST_F(CredprimePosixTest, UnreadableTokenMapFailsAndStaysAsItWas) {
  const std::string cases[] = {
      "remotes = [\n",                                // invalid TOML
      "remotes = []\n# caf\xe9\n",                    // not UTF-8
      "remotes = 3\n",                                // wrong type
      "[[remotes]]\nremote = 1\ntoken = []\n",        // wrong field type
      "",                                             // no remotes key
  };
  write_key_file(std::string("\x05\0\0\0", 4) + std::string(32, '\x42'));
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    write_file(token_map(), content);
    const Outcome outcome = seed({"svc://h", "r", "u", "t"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.err.starts_with("Error: Internal(Traced { inner: Internal { source: "))
        << outcome.err;
    EXPECT_NE(outcome.err.find("context: Some(\"Failed to load token map\")"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(read_file(token_map()), content);
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(CredprimePosixTest, ShortKeyFileIsDamagedAndNothingChanges) {
  // A key file that is not a whole record is damaged, not missing: the seed
  // stops, names the file, and neither the key nor the map changes.
  const std::string map = "[[remotes]]\nremote = \"old\"\ntoken = []\n";
  for (const std::string& record : {std::string("\x01\x02\x03\x04"),
                                    std::string("\x07\0\0\0", 4) + std::string(16, '\x01')}) {
    SCOPED_TRACE(record.size());
    write_file(token_map(), map);
    write_key_file(record);
    const Outcome damaged = seed({"svc://h", "r", "u", "t"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find("The encryption key record in the fallback file \\\"" + key_file().string() +
                               "\\\" is damaged: it holds " + std::to_string(record.size()) + " bytes"),
              std::string::npos)
        << damaged.err;
    EXPECT_EQ(read_file(key_file()), record);
    EXPECT_EQ(read_file(token_map()), map);
  }
}

TEST_F(CredprimePosixTest, StorePathNamingAFileFailsToFindTheBasePath) {
  const auto file = base_.path() / "plain-file";
  write_file(file, "x");
  auto values = env();
  values["KILN_AUTH_PATH"] = file.string();
  const Outcome misplaced = Child({"svc://h", "r", "u", "t"}, values).wait();
  EXPECT_EQ(misplaced.status, 1);
  EXPECT_NE(misplaced.err.find("Failed to find base path"), std::string::npos) << misplaced.err;
}

TEST_F(CredprimePosixTest, DirectoriesWhereTheStoreExpectsFiles) {
  std::filesystem::create_directory(base_.path() / "sec-kiln_encryption_key.lock");
  const Outcome lock = seed({"svc://h", "r", "u", "t"});
  EXPECT_EQ(lock.status, 1);
  EXPECT_NE(lock.err.find("Failed to acquire lock file \\\"" + base_.path().string() +
                          "/sec-kiln_encryption_key.lock\\\": " + std::strerror(EISDIR)),
            std::string::npos)
      << lock.err;
  EXPECT_NE(lock.err.find("context: Some(\"Failed to lock store file\")"), std::string::npos);
  std::filesystem::remove(base_.path() / "sec-kiln_encryption_key.lock");

  std::filesystem::create_directory(key_file());
  const Outcome key = seed({"svc://h", "r", "u", "t"});
  EXPECT_EQ(key.status, 1);
  EXPECT_NE(key.err.find("context: Some(\"Failed to read secret from fallback path\")"),
            std::string::npos)
      << key.err;
  EXPECT_FALSE(std::filesystem::exists(token_map()));
}

TEST_F(CredprimePosixTest, ConcurrentSeedsShareOneKeyAndNeverACounter) {
  constexpr int kProcesses = 32;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(std::make_unique<Child>(
        std::vector<std::string>{"svc://host" + std::to_string(i % 4), "r", "user" + std::to_string(i),
                                 "token-" + std::to_string(i)},
        env()));
  }
  int generated = 0;
  for (auto& child : children) {
    const Outcome outcome = child->wait();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  const TokenMap map = stored_map();
  std::set<std::uint32_t> counters;
  std::set<std::string> tokens;
  for (const auto& remote : map.remotes) {
    for (const auto& token : remote.token) {
      const auto [text, counter] = open(token.token);
      tokens.insert(text);
      counters.insert(counter);
      if (counter == 1) ++generated;
    }
  }
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kProcesses));
  EXPECT_EQ(counters.size(), static_cast<std::size_t>(kProcesses));
  EXPECT_EQ(stored_key().counter, static_cast<std::uint32_t>(kProcesses + 1));
  EXPECT_EQ(generated, 1);
}

TEST_F(CredprimePosixTest, KilledSeedsLeaveOldOrNewContent) {
  // A store of a few thousand remotes, so a write takes long enough to be hit.
  std::string content;
  for (int i = 0; i < 3000; ++i) {
    content += "[[remotes]]\nremote = \"svc://h/" + std::to_string(i) + "\"\ntoken = []\n\n";
  }
  content.pop_back();
  write_file(token_map(), content);
  ASSERT_EQ(seed({"svc://h", "first", "u", "t"}).status, 0);

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const std::string before = read_file(token_map());
    const std::size_t remotes_before = parse_token_map(before).value().remotes.size();
    const std::string key_before = read_file(key_file());
    Child child({"svc://h", "trial" + std::to_string(trial), "u", "t"}, env());
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child.pid(), SIGKILL);
    child.wait();

    const std::string after = read_file(token_map());
    auto parsed = parse_token_map(after);
    ASSERT_TRUE(parsed.has_value()) << "tokens.toml unreadable after a kill";
    if (after != before) {
      ASSERT_EQ(parsed->remotes.size(), remotes_before + 1);
      EXPECT_EQ(parsed->remotes.back().remote, "svc://h/trial" + std::to_string(trial));
    }
    EXPECT_EQ(read_file(key_file()).size(), 36u);
    EXPECT_GE(stored_key().counter, decode_key_record(std::vector<std::uint8_t>(
                                                          key_before.begin(), key_before.end()))
                                        .value()
                                        .counter);
  }
  // No temporary files are left by a seed that finished.
  ASSERT_EQ(seed({"svc://h", "last", "u", "t"}).status, 0);
}

TEST_F(CredprimePosixTest, LogRecordsOnStandardErrorOnlyWhenAsked) {
  struct Case {
    std::optional<std::string> setting;
    bool records;
  };
  const Case cases[] = {{std::nullopt, false}, {"", false}, {"verbose", false}, {"0", true}, {"2", true}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.setting.value_or("<unset>"));
    std::filesystem::remove(key_file());
    std::filesystem::remove(token_map());
    auto values = env();
    if (row.setting) values["KILN_LOG"] = *row.setting;
    const Outcome outcome = Child({"svc://h", "r", "u", "secret-value"}, values).wait();
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    const std::string generated = "[2] kiln_credential::token_store: Generated new encryption key\n";
    if (row.records) {
      EXPECT_NE(outcome.err.find(generated), std::string::npos) << outcome.err;
      EXPECT_TRUE(outcome.err.ends_with("seeded authz token under 'svc://h/r' for u\n"));
    } else {
      EXPECT_EQ(outcome.err, "seeded authz token under 'svc://h/r' for u\n");
    }
    EXPECT_EQ(outcome.err.find("secret-value"), std::string::npos);
  }
  // A threshold above the store's levels lets nothing through.
  std::filesystem::remove(key_file());
  std::filesystem::remove(token_map());
  auto values = env();
  values["KILN_LOG"] = "5";
  EXPECT_EQ(Child({"svc://h", "r", "u", "t"}, values).wait().err,
            "seeded authz token under 'svc://h/r' for u\n");
}

// A key file as an earlier seed would have left it (counter 5), private to
// its owner, so that a seed goes straight to the token map.
void plant_key(const std::filesystem::path& path) {
  write_file(path, std::string("\x05\0\0\0", 4) + std::string(32, '\x42'));
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Names in `directory`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// True when no byte of `text` but the line feed ending each line is a C0
// control character or DEL.
bool only_line_feeds_end_lines(const std::string& text) {
  for (std::size_t index = 0; index < text.size(); ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte == '\n' && (index + 1 == text.size() || text[index + 1] != '\n')) continue;
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return text.empty() || text.back() == '\n';
}

TEST_F(CredprimePosixTest, LockFilesPlantedAsLinksAreRefusedAndNeverFollowed) {
  // Whoever may write the store's directory plants a lock file as a link to
  // a place of their choosing; following it would make the seed create or
  // empty a file there (as root: anywhere).
  TempDir outside;
  write_file(outside / "file", "keep me");
  std::filesystem::create_directory(outside / "directory");
  struct Target {
    std::string_view name;
    std::filesystem::path path;
  };
  const Target targets[] = {
      {"dangling", outside / "never-created"},
      {"to a file", outside / "file"},
      {"to a directory", outside / "directory"},
  };
  for (const std::string lock_name : {"tokens.toml.lock", "sec-kiln_encryption_key.lock"}) {
    for (const Target& target : targets) {
      SCOPED_TRACE(lock_name + ", " + std::string(target.name));
      std::filesystem::remove_all(base_.path());
      std::filesystem::create_directory(base_.path());
      const auto lock_path = base_.path() / lock_name;
      std::filesystem::create_symlink(target.path, lock_path);

      const Outcome outcome = seed({"svc://h", "r", "u", "t"});
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_NE(outcome.err.find("Failed to acquire lock file \\\"" + lock_path.string() + "\\\": " +
                                 std::strerror(ELOOP)),
                std::string::npos)
          << outcome.err;
      EXPECT_TRUE(std::filesystem::is_symlink(lock_path));
      EXPECT_FALSE(std::filesystem::exists(outside / "never-created"));
      EXPECT_EQ(read_file(outside / "file"), "keep me");
      EXPECT_TRUE(std::filesystem::is_empty(outside / "directory"));
      EXPECT_EQ(names_in(outside.path()), (std::vector<std::string>{"directory", "file"}));
    }
  }
}

TEST_F(CredprimePosixTest, AFifoOrADirectoryWhereAStoreFileBelongsFailsAtOnce) {
  // A FIFO opened for reading waits for a writer; a seed that waited would
  // hold the lock file and stop every other seed behind it.
  struct Kind {
    std::string_view name;
    std::function<void(const std::filesystem::path&)> make;
    std::filesystem::file_type type;
  };
  const Kind kinds[] = {
      {"FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       std::filesystem::file_type::fifo},
      {"directory", [](const auto& path) { std::filesystem::create_directories(path / "inside"); },
       std::filesystem::file_type::directory},
  };
  for (const std::string file_name : {"tokens.toml", "sec-kiln_encryption_key"}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(file_name + " as a " + std::string(kind.name));
      std::filesystem::remove_all(base_.path());
      std::filesystem::create_directory(base_.path());
      if (file_name == "tokens.toml") plant_key(key_file());
      const auto path = base_.path() / file_name;
      kind.make(path);

      // What a seed that fails for an ordinary reason takes here, process
      // start included (a sanitized build on a busy machine needs most of a
      // second for that alone): the refusal may take at most 1 s more. A
      // seed that waited on the FIFO would not end at all; the limit of 10 s
      // stops it and fails the case.
      const auto timed_seed = [&](std::chrono::steady_clock::duration& took) {
        const auto started = std::chrono::steady_clock::now();
        Outcome result = Child({"svc://h", "r", "u", "t"}, env()).wait(std::chrono::seconds(10));
        took = std::chrono::steady_clock::now() - started;
        return result;
      };
      std::chrono::steady_clock::duration ordinary{};
      const auto lock_path = base_.path() / (file_name + ".lock");
      std::filesystem::create_directory(lock_path);
      EXPECT_EQ(timed_seed(ordinary).status, 1);
      std::filesystem::remove(lock_path);

      std::chrono::steady_clock::duration took{};
      const Outcome outcome = timed_seed(took);
      EXPECT_EQ(outcome.status, 1);
      EXPECT_LT(took, ordinary + std::chrono::seconds(1));
      EXPECT_TRUE(outcome.err.starts_with("Error: ")) << outcome.err;
      EXPECT_NE(outcome.err.find("\\\"" + path.string() + "\\\""), std::string::npos) << outcome.err;
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(std::filesystem::symlink_status(path).type(), kind.type);
      for (const auto& name : names_in(base_.path())) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
  }
}

TEST_F(CredprimePosixTest, ControlCharactersReachStandardErrorOnlyAsEscapes) {
  struct Case {
    std::string_view name;
    std::string remote;
    std::string identity;
    std::string line;
  };
  const Case cases[] = {
      {"plain", "https://auth.example.com/", "alice@example.com",
       "seeded authz token under 'https://auth.example.com/repo' for alice@example.com\n"},
      {"escape sequence retitling the window", "svc://h", "eve\x1b]0;owned\x07",
       "seeded authz token under 'svc://h/repo' for eve\\x1B]0;owned\\x07\n"},
      {"carriage return faking a line", "svc://h\rseeded authz token under 'x'", "u",
       "seeded authz token under 'svc://h\\x0Dseeded authz token under 'x'/repo' for u\n"},
      {"delete and tab", "svc://h", "a\x7f\tb", "seeded authz token under 'svc://h/repo' for a\\x7F\\x09b\n"},
      {"non-ASCII stays", "svc://h\xc3\xa9", "J\xc3\xb6rg \xe2\x9c\x93",
       "seeded authz token under 'svc://h\xc3\xa9/repo' for J\xc3\xb6rg \xe2\x9c\x93\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = seed({row.remote, "repo", row.identity, "t"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, row.line);
    EXPECT_EQ(outcome.out, "");
  }
  // The identity is filed as it was given: only what is shown is escaped.
  const TokenMap map = stored_map();
  EXPECT_EQ(map.remotes[1].token[0].user_id, "eve\x1b]0;owned\x07");

  // An error report and the log records, about a store whose path holds
  // control characters.
  const auto odd_base = base_.path() / "store\x1b]0;owned\x07\r";
  std::filesystem::create_directories(odd_base / "tokens.toml" / "inside");
  plant_key(odd_base / "sec-kiln_encryption_key");
  auto values = env();
  values["KILN_AUTH_PATH"] = odd_base.string();
  values["KILN_LOG"] = "0";
  const Outcome failed = Child({"svc://h", "r", "eve\x1b[2J", "t"}, values).wait();
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(only_line_feeds_end_lines(failed.err)) << failed.err;
  // Log lines escape as \xNN; the report is the error's structured rendering,
  // whose quoted texts carry their own escapes.
  EXPECT_NE(failed.err.find("store\\x1B]0;owned\\x07\\x0D/tokens.toml"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("\nError: Internal("), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("store\\u{1b}]0;owned\\u{7}\\r/tokens.toml"), std::string::npos) << failed.err;
}

TEST_F(CredprimePosixTest, LeftoverTemporaryFilesOfTheStoreFilesAreRemovedAndNothingElse) {
  // What seeds killed between writing and renaming left, and names that are
  // only alike.
  const std::vector<std::string> leftovers = {"tokens.toml.tmp-a1B2c3", "tokens.toml.tmp-ZZZZZZ",
                                              "sec-kiln_encryption_key.tmp-Q9w8E7"};
  const std::vector<std::string> alike = {"tokens.toml.tmp-a1B2c", "tokens.toml.tmp-a1B2c3d",
                                          "tokens.toml.tmp-a1-2c3", "notes.tmp-a1B2c3",
                                          "sec-kiln_encryption_key.tmp-Q9w8E", "tokens.toml.bak"};
  for (const auto& name : leftovers) write_file(base_.path() / name, std::string(4096, 'x'));
  for (const auto& name : alike) write_file(base_.path() / name, "keep");
  // A fresh store: the seed writes a new key file and tokens.toml twice.
  const Outcome outcome = seed({"svc://h", "r", "u", "t"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::string> expected = alike;
  for (const auto& name : {"sec-kiln_encryption_key", "sec-kiln_encryption_key.lock", "tokens.toml",
                           "tokens.toml.lock"}) {
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(base_.path()), expected);
}

// The system call each thread of process `pid` is blocked in.
std::vector<long> blocking_calls(pid_t pid) {
  std::vector<long> calls;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    long call = -1;
    if (std::sscanf(read_file(task.path() / "syscall").c_str(), "%ld", &call) == 1) calls.push_back(call);
  }
  return calls;
}

TEST_F(CredprimePosixTest, ATemporaryFileOfAWriterHoldingTheLockIsNeverRemoved) {
  // Another process writing tokens.toml: it holds tokens.toml.lock and its
  // temporary file exists, not renamed yet. A seed started meanwhile must
  // wait for the lock before it touches any temporary file, this one
  // included; the writer then renames its file, which would fail had the
  // seed removed it.
  plant_key(key_file());
  const auto crashed = base_.path() / "tokens.toml.tmp-Crash1";
  write_file(crashed, "left by a killed writer");
  const auto writing = base_.path() / "tokens.toml.tmp-Writer";
  int ready[2], proceed[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(proceed), 0);
  // Exit codes: 2 no lock, 3 temporary file gone, 4 rename failed.
  kiln_testing::ChildProcess writer = kiln_testing::ChildProcess::fork([&] {
    auto lock = kiln_credential::acquire_file_lock(token_map());
    if (!lock) return 2;
    write_file(writing, "[[remotes]]\nremote = \"svc://writer/r\"\ntoken = []\n");
    static_cast<void>(::write(ready[1], "L", 1));
    char go = 0;
    static_cast<void>(::read(proceed[0], &go, 1));
    if (!std::filesystem::exists(writing)) return 3;
    if (::rename(writing.c_str(), token_map().c_str()) != 0) return 4;
    lock->release();
    return 0;
  });
  ::close(ready[1]);
  ::close(proceed[0]);
  char state = 0;
  ASSERT_EQ(::read(ready[0], &state, 1), 1);

  Child seeding({"svc://h", "r", "u", "t"}, env());
  // Until one of its threads waits in the lock call.
  EXPECT_TRUE(kiln_testing::eventually([&] {
    const auto calls = blocking_calls(seeding.pid());
    return std::find(calls.begin(), calls.end(), SYS_fcntl) != calls.end();
  }));
  // Waiting for the lock, it has removed nothing, the killed writer's file
  // neither: that waits for the lock too.
  EXPECT_TRUE(std::filesystem::exists(writing));
  EXPECT_TRUE(std::filesystem::exists(crashed));

  static_cast<void>(::write(proceed[1], "G", 1));
  EXPECT_EQ(writer.wait().status, 0);
  const Outcome outcome = seeding.wait();
  ::close(ready[0]);
  ::close(proceed[1]);
  ASSERT_EQ(outcome.status, 0) << outcome.err;

  // The seed read what the writer renamed and added its own remote; the
  // leftover went under the lock.
  const TokenMap map = stored_map();
  ASSERT_EQ(map.remotes.size(), 2u);
  EXPECT_EQ(map.remotes[0].remote, "svc://writer/r");
  EXPECT_EQ(map.remotes[1].remote, "svc://h/r");
  EXPECT_FALSE(std::filesystem::exists(crashed));
  EXPECT_FALSE(std::filesystem::exists(writing));
}

// Another user than root, and the way to run credprime as that user.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;
const std::vector<std::string> kAsOtherUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups", "--"};

TEST_F(CredprimePosixTest, RootSeedingIntoAUsersStoreLeavesItTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "seeding into another user's store needs root";
  if (!std::filesystem::exists(kAsOtherUser.front())) GTEST_SKIP() << "needs setpriv";
  // The store as that user made it: its directory and every file in it.
  ASSERT_EQ(::chown(base_.path().c_str(), kOtherUser, kOtherGroup), 0);
  ASSERT_EQ(::chmod(base_.path().c_str(), 0700), 0);
  const Outcome first = Child({"svc://h", "r", "user-1", "t1"}, env(), {}, kAsOtherUser).wait();
  ASSERT_EQ(first.status, 0) << first.err;

  const Outcome by_root = seed({"svc://h", "r", "root-seeded", "t2"});
  ASSERT_EQ(by_root.status, 0) << by_root.err;
  for (const auto& name : names_in(base_.path())) {
    SCOPED_TRACE(name);
    struct stat info {};
    ASSERT_EQ(::lstat((base_.path() / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOtherUser);
    EXPECT_EQ(info.st_gid, kOtherGroup);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }

  // The user's next seed reads and replaces both files as before.
  const Outcome again = Child({"svc://h", "r", "user-2", "t3"}, env(), {}, kAsOtherUser).wait();
  ASSERT_EQ(again.status, 0) << again.err;
  const TokenMap map = stored_map();
  ASSERT_EQ(map.remotes.size(), 1u);
  ASSERT_EQ(map.remotes[0].token.size(), 3u);
  EXPECT_EQ(open(map.remotes[0].token[1].token), (std::pair<std::string, std::uint32_t>{"t2", 2}));
  EXPECT_EQ(open(map.remotes[0].token[2].token), (std::pair<std::string, std::uint32_t>{"t3", 3}));
  EXPECT_EQ(stored_key().counter, 4u);
}

constexpr char kLookupKey[] =
    "secret-tool lookup target kiln_encryption_key service com.brightmoor.zel user identity";

// Against a real Secret Service: a private, unlocked gnome-keyring started by
// scripts/with-keyring.sh, which sets KILN_TEST_SECRET_SERVICE.
class CredprimeSecretServicePosixTest : public CredprimePosixTest {
 protected:
  void SetUp() override {
    if (!kiln_base::read_env("KILN_TEST_SECRET_SERVICE")) {
      GTEST_SKIP() << "needs a private Secret Service (run under scripts/with-keyring.sh)";
    }
    shell_output(std::string("secret-tool clear target kiln_encryption_key service "
                             "com.brightmoor.zel user identity"));
  }
  void TearDown() override {
    shell_output("secret-tool clear target kiln_encryption_key service com.brightmoor.zel user identity");
  }
};

TEST_F(CredprimeSecretServicePosixTest, KeyLivesInTheSecretService) {
  const Outcome first = Child({"svc://h", "r", "u", "t1"}, env(/*fallback=*/false)).wait();
  ASSERT_EQ(first.status, 0) << first.err;
  std::string stored = shell_output(kLookupKey);
  ASSERT_EQ(stored.size(), 36u);
  EXPECT_EQ(stored.substr(0, 4), std::string("\x02\0\0\0", 4));
  EXPECT_FALSE(std::filesystem::exists(key_file()));

  const Outcome second = Child({"svc://h", "r", "u", "t2"}, env(false)).wait();
  ASSERT_EQ(second.status, 0) << second.err;
  stored = shell_output(kLookupKey);
  ASSERT_EQ(stored.size(), 36u);
  EXPECT_EQ(stored.substr(0, 4), std::string("\x03\0\0\0", 4));
}

TEST_F(CredprimeSecretServicePosixTest, LockedKeyringFailsWithoutTouchingTheStore) {
  ASSERT_EQ(Child({"svc://h", "r", "u", "t1"}, env(false)).wait().status, 0);
  const std::string map_before = read_file(token_map());
  EXPECT_TRUE(kiln_testing::lock_login_collection());

  // No display, so no unlock prompt can be shown.
  auto values = env(false);
  values["DISPLAY"] = "";
  values["WAYLAND_DISPLAY"] = "";
  const Outcome locked = Child({"svc://h", "r", "u", "t2"}, values).wait();
  EXPECT_EQ(locked.status, 1) << locked.err;
  EXPECT_NE(locked.err.find("locked"), std::string::npos) << locked.err;
  EXPECT_EQ(read_file(token_map()), map_before);
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  EXPECT_EQ(locked.out, "");
  // Unlock again for the tests that follow.
  EXPECT_TRUE(kiln_testing::start_keyring_daemon(/*replace=*/false));
}

}  // namespace
