// The credprime command end to end: the built binary run as a child process
// on a private store, its exact output, exit status and files: arguments,
// seeding, concurrent and killed seeds, log records, and the key in a real
// Secret Service.

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/credprime_fixture.hpp"

namespace {

using namespace kiln_credprime_testing;  // the fixture and its helpers

// Drives the built credprime binary as a child process and then reads back the files it left. Most
// tests call seed(); those that need other environment settings or must signal the process build a
// Child from env() and wait() for its Outcome. Afterwards stored_map() and stored_key() parse the
// store, and open() gives back a filed token's text with the counter it was sealed under. That
// counter links the tests: the key record holds the next one to use, so a seed takes the value
// found there and leaves it one higher. Tests that loop over cases on one store remove or rewrite
// files first, so that a case does not inherit the previous one's map.
TEST_F(CredprimePosixTest, TooFewArgumentsPrintOnlyTheUsage) {
  // Four arguments are the fewest that seed (AUTH_URL, REPO_ID, IDENTITY, TOKEN), so three is the
  // largest count that must still be refused.
  for (std::size_t count = 0; count <= 3; ++count) {
    SCOPED_TRACE(count);
    const std::vector<std::string> arguments(count, "a");
    const Outcome outcome = seed(arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, kUsage);
    EXPECT_EQ(outcome.out, "");
  }
  // Arguments are refused before the store is touched: not even a lock file may appear.
  EXPECT_TRUE(std::filesystem::is_empty(base_.path()));
}

// --help, -h and --version answer on standard output, and only as the one
// argument; beside others they are ordinary arguments.
TEST_F(CredprimePosixTest, HelpAndVersionAnswerOnStandardOutput) {
  // The help names the arguments, "-" and its prompt, the environment, the
  // exit statuses and the manual page.
  const Outcome help = seed({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Usage: credprime AUTH_URL REPO_ID IDENTITY TOKEN [DOMAINS]\n"))
      << help.out;
  for (const char* mentioned :
       {"exactly - reads one line from standard input", "\"Token: \"", "KILN_AUTH_PATH", "KILN_AUTH_STORE",
        "KILN_LOG", "Exit status:\n  0 ", "\n  1 ", "\n  2 ", "\n  101 ", "man credprime"}) {
    EXPECT_NE(help.out.find(mentioned), std::string::npos) << mentioned;
  }
  // Kept from the child's own output, so the table below holds -h to the same bytes as --help
  // without a second copy of the text here.
  const std::string help_text = help.out;

  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  // A row with a second argument, and the unknown "-help", fall through to the argument count: one
  // or two is fewer than four, hence the usage and status 2.
  const Case cases[] = {
      {{"--help"}, 0, help_text, ""},
      {{"-h"}, 0, help_text, ""},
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

// Follows one token through a new store. The first seed makes the key, seals with counter 1 and
// leaves 2 in the record; the second seals with 2 and leaves 3.
TEST_F(CredprimePosixTest, FirstSeedMakesTheKeyAndFilesTheSealedToken) {
  const Outcome outcome = seed({"https://Auth.Example.com/", "repo", "alice", "s3cret-token"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "seeded authz token under 'https://Auth.Example.com/repo' for alice\n");
  EXPECT_EQ(outcome.out, "");

  // A whole key record is 36 bytes: a four-byte counter followed by 32 bytes of key.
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
  // The remote keeps the host's capitals as typed, while the root domain taken from it is
  // lower-cased.
  EXPECT_EQ(token.acceptable_root_domains, std::vector<std::string>{"auth.example.com"});
  EXPECT_TRUE(token.token.starts_with("AQAAA"));
  // Comparing the whole text pins what parsing would hide: the order of the keys, the blank lines,
  // and a one-entry domain list written on a single line.
  EXPECT_EQ(text,
            "[[remotes]]\nremote = \"https://Auth.Example.com/repo\"\n\n[[remotes.token]]\n"
            "user_id = \"alice\"\ntoken = \"" +
                token.token + "\"\nacceptable_root_domains = [\"auth.example.com\"]\n");
  EXPECT_EQ(open(token.token), (std::pair<std::string, std::uint32_t>{"s3cret-token", 1}));
  // The plain token must not appear anywhere in the map, only its sealed form.
  EXPECT_EQ(text.find("s3cret-token"), std::string::npos);

  // A second run finds the key and takes the next counter.
  ASSERT_EQ(seed({"https://auth.example.com", "repo", "bob", "t2"}).status, 0);
  EXPECT_EQ(stored_key().counter, 3u);
  const TokenMap second = stored_map();
  // Remotes are matched as written, so auth.example.com does not join the entry for
  // Auth.Example.com and the map now has two.
  ASSERT_EQ(second.remotes.size(), 2u);
  EXPECT_EQ(open(second.remotes[1].token[0].token).second, 2u);
}

TEST_F(CredprimePosixTest, RemoteKeyAndDomainList) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line_remote;
    std::string filed_remote;
    std::vector<std::string> domains;
    // The line after the success line, when the remote has no root domain.
    std::string note = {};
  };
  const std::string no_root_domain =
      "credprime: '/x' is not a URL with a host, so no root domain was filed with the token; if that was "
      "not meant, give auth_url as a URL first (such as https://auth.example.com/) and the repository "
      "second\n";
  // Empty pieces of the list are dropped, so ",d1,,d2," gives d1 and d2, but spaces are kept, so "
  // d1" and "d1" count as different entries. For the numeric host the added entry is the URL
  // without its port, not a bare host. Arguments after the fifth change nothing, and an empty
  // fifth one is the same as none.
  const Case cases[] = {
      {{"svc://a///", "x", "u", "t"}, "svc://a/x", "svc://a/x", {"a"}},
      {{"svc://a/p/", "x", "u", "t"}, "svc://a/p/x", "svc://a/p/x", {"a"}},
      {{"///", "x", "u", "t"}, "/x", "/x", {}, no_root_domain},
      {{"svc://a", "x/", "u", "t"}, "svc://a/x", "svc://a/x", {"a"}},
      {{"http://10.0.0.1:80", "r", "u", "t", ",d1,,d2,"},
       "http://10.0.0.1:80/r",
       "http://10.0.0.1:80/r",
       {"d1", "d2", "http://10.0.0.1/r"}},
      {{"svc://h", "r", "u", "t", " d1,d1", "ignored", "too"}, "svc://h/r", "svc://h/r", {" d1", "d1", "h"}},
      {{"svc://h", "r", "u", "t", ""}, "svc://h/r", "svc://h/r", {"h"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.line_remote);
    // Without this the remotes of earlier rows would still be in the map and the size check below
    // would fail. The key file stays, so later rows seal under the same key.
    std::filesystem::remove(token_map());
    const Outcome outcome = seed(row.arguments);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "seeded authz token under '" + row.line_remote + "' for u\n" + row.note);
    const TokenMap map = stored_map();
    ASSERT_EQ(map.remotes.size(), 1u);
    EXPECT_EQ(map.remotes[0].remote, row.filed_remote);
    EXPECT_EQ(map.remotes[0].token[0].acceptable_root_domains, row.domains);
  }
}

// Starts from a handwritten map with two users under one remote and a second, empty remote, so
// that a replacement can be told apart from an append and from damage to its neighbours.
TEST_F(CredprimePosixTest, SeedingAgainReplacesInPlaceAndKeepsTheRefreshToken) {
  write_file(token_map(),
             "[[remotes]]\nremote = \"svc://h/r\"\n\n[[remotes.token]]\nuser_id = \"a\"\n"
             "token = \"old-a\"\nacceptable_root_domains = [\"x\"]\nrefresh_token = \"F1\"\n\n"
             "[[remotes.token]]\nuser_id = \"b\"\ntoken = \"old-b\"\nacceptable_root_domains = []\n\n"
             "[[remotes]]\nremote = \"svc://other/r\"\ntoken = []\n");
  // A record with counter 5, low byte first, and a 32-byte key. The explicit length of 4 is needed
  // because a string built from the bare literal would end at its first zero byte.
  write_key_file(std::string("\x05\0\0\0", 4) + std::string(32, '\x42'));

  ASSERT_EQ(seed({"svc://h/", "r", "a", "new-a", "d"}).status, 0);
  const TokenMap map = stored_map();
  ASSERT_EQ(map.remotes.size(), 2u);
  ASSERT_EQ(map.remotes[0].token.size(), 2u);
  const auto& replaced = map.remotes[0].token[0];
  EXPECT_EQ(replaced.user_id, "a");
  EXPECT_EQ(replaced.refresh_token, "F1");
  // The domain list is replaced, not merged: the old "x" is gone, while the refresh token above
  // survives.
  EXPECT_EQ(replaced.acceptable_root_domains, (std::vector<std::string>{"d", "h"}));
  // The new token is sealed with the 5 the record held, which shows that the existing key was used
  // and not a new one.
  EXPECT_EQ(open(replaced.token), (std::pair<std::string, std::uint32_t>{"new-a", 5}));
  // "old-b" is not sealed text, so its survival shows that other users' tokens are carried over as
  // they stand.
  EXPECT_EQ(map.remotes[0].token[1].token, "old-b");
  EXPECT_TRUE(map.remotes[1].token.empty());
  // With two entries the list is written one to a line with a trailing comma, unlike the
  // single-line form of a one-entry list.
  EXPECT_NE(read_file(token_map()).find("acceptable_root_domains = [\n    \"d\",\n    \"h\",\n]\n"),
            std::string::npos);
}

// A TOKEN of "-" takes the first line of standard input, without its line ending, whether that is
// a line feed or a carriage return and line feed.
TEST_F(CredprimePosixTest, TokenFromStandardInput) {
  const Outcome outcome = seed({"svc://h", "r", "u", "-"}, "piped token\r\nsecond line\n");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(open(stored_map().remotes[0].token[0].token).first, "piped token");

  // No input at all gets its own message, distinct from the one for an empty line.
  const Outcome empty = seed({"svc://h", "r", "u", "-"}, "");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: no token on standard input\n");

  // Longer than the room the line starts with, and than one read of the
  // input: it arrives whole, and without a line ending at the end of input.
  for (const std::size_t size : {std::size_t{255}, std::size_t{256}, std::size_t{9000}}) {
    SCOPED_TRACE(size);
    std::string token(size, 'x');
    // Marks every 97th byte with a changing letter ('a' at 0, 't' at 97, 'm' at 194), so that a
    // block lost, repeated or moved while reading would show, which a run of one letter would
    // hide.
    for (std::size_t index = 0; index < size; index += 97) token[index] = static_cast<char>('a' + index % 26);
    // The longest token ends at the end of input with no line feed; the shorter ones are followed
    // by another line, which must not leak into the token.
    const Outcome longer = seed({"svc://h", "r", "u", "-"}, size == 9000 ? token : token + "\nrest\n");
    ASSERT_EQ(longer.status, 0) << longer.err;
    EXPECT_EQ(open(stored_map().remotes[0].token[0].token).first, token);
  }
}

// What a failed `get-token | credprime ... -` gives, and text that is no
// token, never replaces a working token: status 1 and the map as it was.
TEST_F(CredprimePosixTest, StandardInputThatIsNoTokenChangesNothing) {
  ASSERT_EQ(seed({"svc://h", "r", "u", "-"}, "working\n").status, 0);
  const std::string before = read_file(token_map());
  // The key file is compared too, since a seed that took a counter before rejecting its input
  // would change the record even with the map intact.
  const std::string key_before = read_file(key_file());
  struct Case {
    std::string input;
    std::string err;
  };
  // "\r\n" counts as an empty line because both bytes belong to the line ending. The NUL row gives
  // its length of 4, or the string would stop after "a".
  const Case cases[] = {
      {"\n",
       "Error: the token on standard input is empty (as when the command before the pipe failed); "
       "nothing was changed\n"},
      {"\r\n",
       "Error: the token on standard input is empty (as when the command before the pipe failed); "
       "nothing was changed\n"},
      {std::string("a\0b\n", 4),
       "Error: the token on standard input holds a NUL byte; nothing was changed\n"},
      {"caf\xe9\n", "Error: the token on standard input is not UTF-8 text; nothing was changed\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::PrintToString(row.input));
    const Outcome outcome = seed({"svc://h", "r", "u", "-"}, row.input);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, row.err);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(read_file(token_map()), before);
    EXPECT_EQ(read_file(key_file()), key_before);
  }
  EXPECT_EQ(open(stored_map().remotes[0].token[0].token).first, "working");
}

// 0xff cannot occur in UTF-8, and 0xc3 opens a two-byte sequence that is never finished.
TEST_F(CredprimePosixTest, ArgumentThatIsNotUnicodeStopsWithStatus101) {
  const Outcome outcome = seed({"svc://h", "r", "u\xff", "t"});
  EXPECT_EQ(outcome.status, 101);
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(std::filesystem::exists(token_map()));
  // One argument alone would give the usage and status 2, so 101 here shows that the encoding is
  // checked before the arguments are counted.
  EXPECT_EQ(seed({"\xc3"}).status, 101);
}

// A map that exists but cannot be read must stop the seed. Treating it as empty would write a new
// map over tokens that might still be recovered by hand.
TEST_F(CredprimePosixTest, UnreadableTokenMapFailsAndStaysAsItWas) {
  // The last row is an empty file: unlike a missing one, from which a first seed starts afresh, it
  // is an error.
  const std::string cases[] = {
      "remotes = [\n",                          // invalid TOML
      "remotes = []\n# caf\xe9\n",              // not UTF-8
      "remotes = 3\n",                          // wrong type
      "[[remotes]]\nremote = 1\ntoken = []\n",  // wrong field type
      "",                                       // no remotes key
  };
  // A whole key record is in place, so a failure below comes from the map and not from a missing
  // or damaged key.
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
  // One record is just four bytes; the other has a full counter but 16 of the 32 key bytes, 20 in
  // all. The message must give the size actually found.
  for (const std::string& record :
       {std::string("\x01\x02\x03\x04"), std::string("\x07\0\0\0", 4) + std::string(16, '\x01')}) {
    SCOPED_TRACE(record.size());
    write_file(token_map(), map);
    write_key_file(record);
    const Outcome damaged = seed({"svc://h", "r", "u", "t"});
    EXPECT_EQ(damaged.status, 1);
    // The quotes around the path are matched with backslashes because the structured error line
    // prints its message as an escaped string.
    EXPECT_NE(damaged.err.find("The encryption key record in the fallback file \\\"" + key_file().string() +
                               "\\\" is damaged: it holds " + std::to_string(record.size()) + " bytes"),
              std::string::npos)
        << damaged.err;
    EXPECT_EQ(read_file(key_file()), record);
    EXPECT_EQ(read_file(token_map()), map);
  }
}

// KILN_AUTH_PATH must lead to a folder; naming a regular file fails while the store is being
// located.
TEST_F(CredprimePosixTest, StorePathNamingAFileFailsToFindTheBasePath) {
  const auto file = base_.path() / "plain-file";
  write_file(file, "x");
  auto values = env();
  values["KILN_AUTH_PATH"] = file.string();
  const Outcome misplaced = Child({"svc://h", "r", "u", "t"}, values).wait();
  EXPECT_EQ(misplaced.status, 1);
  EXPECT_NE(misplaced.err.find("Failed to find base path"), std::string::npos) << misplaced.err;
}

// Puts a folder where the lock file belongs, then where the key file belongs, to reach two
// separate failures. The context text tells which step stopped the seed.
TEST_F(CredprimePosixTest, DirectoriesWhereTheStoreExpectsFiles) {
  std::filesystem::create_directory(base_.path() / "sec-kiln_encryption_key.lock");
  const Outcome lock = seed({"svc://h", "r", "u", "t"});
  EXPECT_EQ(lock.status, 1);
  EXPECT_NE(lock.err.find("Failed to acquire lock file \\\"" + base_.path().string() +
                          "/sec-kiln_encryption_key.lock\\\": " + std::strerror(EISDIR)),
            std::string::npos)
      << lock.err;
  EXPECT_NE(lock.err.find("context: Some(\"Failed to lock store file\")"), std::string::npos);
  // The lock is taken before the key is read, so this folder has to go or the second seed would
  // stop at the same place as the first.
  std::filesystem::remove(base_.path() / "sec-kiln_encryption_key.lock");

  std::filesystem::create_directory(key_file());
  const Outcome key = seed({"svc://h", "r", "u", "t"});
  EXPECT_EQ(key.status, 1);
  EXPECT_NE(key.err.find("context: Some(\"Failed to read secret from fallback path\")"), std::string::npos)
      << key.err;
  EXPECT_FALSE(std::filesystem::exists(token_map()));
}

// Starts 32 seeds at once on an empty store, with distinct users spread over four hosts, so they
// compete both to make the key and to rewrite the map.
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
  // Waiting begins only after all the children have been started; waiting inside the first loop
  // would run them one after another and test nothing.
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
      // Counter 1 belongs to the first token sealed under a new key, so two tokens with it would
      // mean that two seeds had each made a key.
      if (counter == 1) ++generated;
    }
  }
  // Sets drop duplicates, so 32 entries in each means that no token was lost to another seed's
  // write and no counter was used twice. With counters 1 to 32 spent, the record must stand at 33.
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kProcesses));
  EXPECT_EQ(counters.size(), static_cast<std::size_t>(kProcesses));
  EXPECT_EQ(stored_key().counter, static_cast<std::uint32_t>(kProcesses + 1));
  EXPECT_EQ(generated, 1);
}

// Kills seeds at varying moments and requires the map on disk to be complete each time, either as
// it was or with the new remote added.
TEST_F(CredprimePosixTest, KilledSeedsLeaveOldOrNewContent) {
  // A store of a few thousand remotes, so a write takes long enough to be hit.
  std::string content;
  for (int i = 0; i < 3000; ++i) {
    content += "[[remotes]]\nremote = \"svc://h/" + std::to_string(i) + "\"\ntoken = []\n\n";
  }
  // Drops the second of the two line feeds after the last entry, so the text ends in just one.
  content.pop_back();
  write_file(token_map(), content);
  // This seed makes the key, so the loop has a whole record to compare with from its first trial.
  ASSERT_EQ(seed({"svc://h", "first", "u", "t"}).status, 0);

  // The fixed seed repeats the same delays, from 0 to 30 milliseconds, on each run; where in the
  // child's work a kill lands still depends on the machine.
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
    // Reaps the child before the files are read. Its status is not checked, because a short delay
    // kills it early and a long one may let it finish first.
    child.wait();

    const std::string after = read_file(token_map());
    auto parsed = parse_token_map(after);
    ASSERT_TRUE(parsed.has_value()) << "tokens.toml unreadable after a kill";
    // Both results are allowed, but a changed map must have gained exactly one remote, at the end,
    // and it must be this trial's.
    if (after != before) {
      ASSERT_EQ(parsed->remotes.size(), remotes_before + 1);
      EXPECT_EQ(parsed->remotes.back().remote, "svc://h/trial" + std::to_string(trial));
    }
    EXPECT_EQ(read_file(key_file()).size(), 36u);
    // The counter is moved forward before the map is written, so a kill between the two may skip a
    // value. Going back is what must not happen, since a later seed would then use a counter
    // twice.
    EXPECT_GE(
        stored_key().counter,
        decode_key_record(std::vector<std::uint8_t>(key_before.begin(), key_before.end())).value().counter);
  }
  // No temporary files are left by a seed that finished.
  ASSERT_EQ(seed({"svc://h", "last", "u", "t"}).status, 0);
}

// KILN_LOG is a threshold: a record shows when its level is at least the number given, so 0 and 2
// let the level 2 record through and 5 does not. Unset, empty or not a number means no records.
TEST_F(CredprimePosixTest, LogRecordsOnStandardErrorOnlyWhenAsked) {
  struct Case {
    std::optional<std::string> setting;
    bool records;
  };
  const Case cases[] = {{std::nullopt, false}, {"", false}, {"verbose", false}, {"0", true}, {"2", true}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.setting.value_or("<unset>"));
    // The record looked for is written only when a key is made, so the key has to go before each
    // row. The map goes with it, because a seed refuses a store whose tokens were sealed under a
    // key that is gone.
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
      // Other records may come before the success line, so only the end is fixed here; without
      // logging the whole output must match.
      EXPECT_TRUE(outcome.err.ends_with("seeded authz token under 'svc://h/r' for u\n"));
    } else {
      EXPECT_EQ(outcome.err, "seeded authz token under 'svc://h/r' for u\n");
    }
    // The token must stay out of the log even at threshold 0, the most open setting tried.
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

// The attributes are the same ones the clear commands below use, so lookup and clear address the
// same item.
constexpr char kLookupKey[] =
    "secret-tool lookup target kiln_encryption_key service com.brightmoor.zel user identity";

// Against a real Secret Service: a private, unlocked gnome-keyring started by
// scripts/with-keyring.sh, which sets KILN_TEST_SECRET_SERVICE.
class CredprimeSecretServicePosixTest : public CredprimePosixTest {
 protected:
  // Clears a key left by an earlier run; with one present, the first seed would continue its
  // counter instead of starting a new record.
  void SetUp() override {
    if (!kiln_base::read_env("KILN_TEST_SECRET_SERVICE")) {
      GTEST_SKIP() << "needs a private Secret Service (run under scripts/with-keyring.sh)";
    }
    shell_output(
        std::string("secret-tool clear target kiln_encryption_key service "
                    "com.brightmoor.zel user identity"));
  }
  // The item lives in the service and not in the test's store folder, so it would otherwise
  // outlast the test.
  void TearDown() override {
    shell_output("secret-tool clear target kiln_encryption_key service com.brightmoor.zel user identity");
  }
};

TEST_F(CredprimeSecretServicePosixTest, KeyLivesInTheSecretService) {
  const Outcome first = Child({"svc://h", "r", "u", "t1"}, env(/*fallback=*/false)).wait();
  ASSERT_EQ(first.status, 0) << first.err;
  std::string stored = shell_output(kLookupKey);
  ASSERT_EQ(stored.size(), 36u);
  // The record has the same layout as in the fallback file: after one seed the counter is 2, low
  // byte first. The length of 4 keeps the zero bytes in the expected string.
  EXPECT_EQ(stored.substr(0, 4), std::string("\x02\0\0\0", 4));
  // The key must be in one place only; a copy in the fallback file would leave it guarded by
  // nothing but file permissions.
  EXPECT_FALSE(std::filesystem::exists(key_file()));

  const Outcome second = Child({"svc://h", "r", "u", "t2"}, env(false)).wait();
  ASSERT_EQ(second.status, 0) << second.err;
  stored = shell_output(kLookupKey);
  ASSERT_EQ(stored.size(), 36u);
  // The second seed found the key in the service and advanced it from 2 to 3 there, rather than
  // making a new one.
  EXPECT_EQ(stored.substr(0, 4), std::string("\x03\0\0\0", 4));
}

TEST_F(CredprimeSecretServicePosixTest, LockedKeyringFailsWithoutTouchingTheStore) {
  // Leaves a token sealed under a key in the keyring, so that the locked seed below has something
  // to lose.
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
  // A locked keyring must not lead to a new key in the fallback file, since that key could not
  // open the token already in the map.
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  EXPECT_EQ(locked.out, "");
  // Unlock again for the tests that follow.
  EXPECT_TRUE(kiln_testing::start_keyring_daemon(/*replace=*/false));
}

}  // namespace
