// kiln-tokens end to end: stores seeded by the credprime binary (or, for
// states a seed never leaves, written with the library), then listed, read,
// removed and checked by the kiln-tokens binary, with its exact output, exit
// status and what it left in the store: the fallback file, a keyring on a
// private bus, a locked keyring, the key in both homes, two keys, a damaged
// key file, an unreadable map, no store at all, and removes racing seeds.

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/credprime_fixture.hpp"

namespace {

using namespace kiln_credprime_testing;  // the fixture and its helpers
using kiln_credential::IdentityToken;
using kiln_credential::RemoteIdentity;
using kiln_credential::seal_user_token;
using kiln_credential::serialize_token_map;

// Every usage error ends with this text on standard error, after one line giving the reason, so a
// change to the command's usage has to be made here as well.
constexpr std::string_view kTokensUsage =
    "usage: kiln-tokens list [--json] | get <remote> <identity> | remove <remote> <identity> | status\n"
    "Try 'kiln-tokens --help' for more information.\n";

// A key record's stored bytes: the counter little-endian, then the key.
std::string key_record_bytes(std::uint32_t counter, const std::vector<std::uint8_t>& key) {
  // The record is 36 bytes long: 4 for the counter and 32 for the key. Counter 9 is stored as 09
  // 00 00 00, followed by the key bytes unchanged.
  const auto record = kiln_credential::encode_key_record(kiln_credential::KeyRecord(counter, key));
  return std::string(record.begin(), record.end());
}

// Adds runs of the kiln-tokens binary to the credprime fixture. Tests seed through the inherited
// helpers or write the map and key file directly, run a command, then compare its Outcome and the
// files left under base_.
class KilnTokensPosixTest : public CredprimePosixTest {
 protected:
  // Uses the fixture's plain environment, in which the fallback file is the key's home and the
  // secure store is not asked.
  Outcome tokens(const std::vector<std::string>& arguments) const { return tokens(arguments, env()); }
  static Outcome tokens(const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& values) {
    // Waits for the process to end before returning, so consecutive calls never overlap. The
    // racing test needs overlap and therefore holds TokensChild objects itself.
    return TokensChild(arguments, values).wait();
  }

  // Arguments go to credprime in the order host, repository, identity, token and, optionally, a
  // further root domain. A failed ASSERT_EQ marks the test as failed but leaves only this helper;
  // the calling test carries on.
  void seed_ok(const std::vector<std::string>& arguments) const {
    const Outcome outcome = seed(arguments);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
  }

  // Runs each of list, list --json, get and status as a reader would and
  // checks that none of them changed a byte, a modification time or a name
  // in the store's folder.
  void expect_readers_change_nothing(const std::map<std::string, std::string>& values,
                                     const std::vector<std::string>& get_arguments) const {
    // The snapshot is taken once, before the loop, so a change made by any of the four commands
    // also shows up after each later one. `get_arguments` must hold a remote and an identity, as
    // its two entries are read without a size check.
    const auto before = folder_state(base_.path());
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"list"}, {"list", "--json"}, {"status"}, {"get", get_arguments[0], get_arguments[1]}}) {
      SCOPED_TRACE(arguments.front());
      // The outcome is dropped on purpose: the helper also runs on stores where `get` or `status`
      // exits with 1, and only the folder matters here.
      tokens(arguments, values);
      EXPECT_EQ(folder_state(base_.path()), before);
    }
  }

  // The map's path as the command prints it, for building expected output.
  std::string map_path() const { return token_map().string(); }
};

// Compares the whole of standard error for each wrong command line, then checks that the version
// and help requests succeed without a store too.
TEST_F(KilnTokensPosixTest, UsageErrorsPrintTheUsageWithStatus2AndTouchNoStore) {
  struct Case {
    std::vector<std::string> arguments;
    std::string why;
  };
  // Each row pairs the arguments with the reason expected after "kiln-tokens: ". The second
  // `--json` is refused like any unknown option, and the last row shows that an escape byte in a
  // command name is written out as \x1B and does not reach the terminal raw.
  const Case cases[] = {
      {{}, "no command given"},
      {{"lst"}, "unknown command 'lst'"},
      {{"--json"}, "unknown command '--json'"},
      {{"list", "--xml"}, "list takes only --json, not '--xml'"},
      {{"list", "--json", "--json"}, "list takes only --json, not '--json'"},
      {{"get"}, "get takes a remote and an identity (0 given)"},
      {{"get", "svc://h/r"}, "get takes a remote and an identity (1 given)"},
      {{"remove", "svc://h/r", "u", "v"}, "remove takes a remote and an identity (3 given)"},
      {{"status", "now"}, "status takes no arguments"},
      {{"get\x1b[2J"}, "unknown command 'get\\x1B[2J'"},
  };
  auto values = env();
  // Points at a folder that does not exist, so a command that opened or prepared its store too
  // early would leave something in base_ for the last check to find.
  values["KILN_AUTH_PATH"] = (base_ / "store").string();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.why);
    const Outcome outcome = tokens(row.arguments, values);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    // Standard output stays empty on a usage error, so a script that captures it never takes the
    // usage text for data.
    EXPECT_EQ(outcome.err, "kiln-tokens: " + row.why + "\n" + std::string(kTokensUsage));
  }

  const Outcome version = tokens({"--version"}, values);
  EXPECT_EQ(version.status, 0);
  // CREDPRIME_VERSION must be a string literal, because it is joined to its neighbours at compile
  // time. Both binaries are thus expected to report the same version.
  EXPECT_EQ(version.out, "kiln-tokens " CREDPRIME_VERSION "\n");
  EXPECT_EQ(version.err, "");
  for (const std::string help : {"--help", "-h"}) {
    const Outcome outcome = tokens({help}, values);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.out.starts_with("Usage: kiln-tokens COMMAND [ARGUMENTS]\n")) << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
  // Covers every run above, including version and help, since all of them were given the same
  // absent store path.
  EXPECT_TRUE(std::filesystem::is_empty(base_.path()));
}

// The ordinary case, with two tokens and their key in the fallback file. The seeds take counters 1
// and 2, which is why status later reports 3 as the next one.
TEST_F(KilnTokensPosixTest, FallbackStoreIsListedReadAndReportedWithoutAnyChange) {
  seed_ok({"https://auth.example.com/", "repo", "alice", "s3cret-alice", "extra.example"});
  seed_ok({"svc://h", "r", "bob", "s3cret-bob"});
  const std::string key = key_file().string();

  // Each column is as wide as its longest cell plus two spaces. The longest remote has 29
  // characters, so IDENTITY starts 31 characters into the line. The extra root domain comes before
  // the host's own, and the slash ending the seeded host is not doubled in the filed remote.
  const Outcome list = tokens({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.out,
            "REMOTE                         IDENTITY  ROOT DOMAINS                    COUNTER  OPENS\n"
            "https://auth.example.com/repo  alice     extra.example,auth.example.com  1        yes\n"
            "svc://h/r                      bob       h                               2        yes\n");

  // The same facts as the table, plus the map's path and whether a refresh token is filed. Only
  // that yes or no is shown, not the refresh token's text.
  const Outcome json = tokens({"list", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, "{\"token_map\": \"" + map_path() +
                          "\", \"tokens\": [\n"
                          "  {\"remote\": \"https://auth.example.com/repo\", \"identity\": \"alice\", "
                          "\"root_domains\": [\"extra.example\", \"auth.example.com\"], \"counter\": 1, "
                          "\"opens\": true, \"refresh_token\": false},\n"
                          "  {\"remote\": \"svc://h/r\", \"identity\": \"bob\", \"root_domains\": [\"h\"], "
                          "\"counter\": 2, \"opens\": true, \"refresh_token\": false}\n"
                          "]}\n");

  // get: the token and one line feed, found under the remote as filed or
  // with trailing slashes.
  for (const std::string remote : {"https://auth.example.com/repo", "https://auth.example.com/repo//"}) {
    SCOPED_TRACE(remote);
    // Both spellings must find the same entry: `//` at the end is cut before the lookup, leaving
    // the remote under which the seed filed the token.
    const Outcome get = tokens({"get", remote, "alice"});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "s3cret-alice\n");
    EXPECT_EQ(get.err, "");
  }
  struct Missing {
    std::string remote;
    std::string identity;
    std::string err;
  };
  // Near misses, one per rule: another identity, an identity differing only in case, a remote that
  // is just the start of a filed one, and a scheme differing only in case. The second row also
  // shows that the message names the remote without its trailing slash.
  const Missing missing[] = {
      {"svc://h/r", "carol", "kiln-tokens: no token stored for carol under 'svc://h/r'\n"},
      {"svc://h/r/", "Bob", "kiln-tokens: no token stored for Bob under 'svc://h/r'\n"},
      {"svc://h", "bob", "kiln-tokens: no token stored for bob under 'svc://h'\n"},
      {"SVC://h/r", "bob", "kiln-tokens: no token stored for bob under 'SVC://h/r'\n"},
  };
  for (const Missing& row : missing) {
    SCOPED_TRACE(row.remote + " " + row.identity);
    const Outcome get = tokens({"get", row.remote, row.identity});
    EXPECT_EQ(get.status, 1);
    EXPECT_EQ(get.out, "");
    EXPECT_EQ(get.err, row.err);
  }

  // Status 0 needs every token to open. With two tokens sealed at counters 1 and 2, the file's
  // record gives 3 as the next counter, and both tokens count as open under it.
  const Outcome status = tokens({"status"});
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_EQ(status.err, "");
  EXPECT_EQ(status.out, "store folder    " + base_.path().string() + "\n" + "token map       " + map_path() +
                            ": 2 tokens under 2 remotes\n"
                            "secure store    not asked, as KILN_AUTH_STORE is \"fallback\"\n"
                            "fallback file   " +
                            key +
                            ": holds the key (next counter 3); 2 of 2 tokens open under it\n"
                            "tokens          all 2 open\n");

  // No token's text, sealed or plain, in anything but get's output.
  const std::string sealed = stored_map().remotes[0].token[0].token;
  // "s3cret" begins both seeded tokens, so one search covers alice's and bob's. The sealed form is
  // read from the map itself, as it differs from the plain text.
  for (const Outcome* outcome : {&list, &json, &status}) {
    for (const std::string& secret : {std::string("s3cret"), sealed}) {
      EXPECT_EQ(outcome->out.find(secret), std::string::npos) << outcome->out;
      EXPECT_EQ(outcome->err.find(secret), std::string::npos) << outcome->err;
    }
  }
  // Runs last, when the exact outputs are known to be right, and uses an entry that exists so that
  // `get` goes all the way through opening a token.
  expect_readers_change_nothing(env(), {"svc://h/r", "bob"});
}

// Uses names that would upset a terminal or a column layout, and checks that the table, the JSON
// and `get` each treat them in their own way.
TEST_F(KilnTokensPosixTest, ListEscapesControlCharactersAndAlignsOnCharactersNotBytes) {
  // The identity holds an escape byte and a bell, the start and end of a terminal title sequence.
  // Each of the two takes four characters when written out, which gives 3 + 4 + 4 + 4 = 15
  // columns.
  seed_ok({"svc://h", "r", "eve\x1b]0;x\x07", "t1"});
  seed_ok({"svc://h", "q\"\\", "J\xc3\xb6rg", "t2"});
  // The third seed names a remote that is already filed, so its entry joins that remote. In the
  // listing it therefore stands above the second seed: the counters read 1, 3, 2.
  seed_ok({"svc://h", "r", "al", "t3"});

  const Outcome list = tokens({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "");
  // The identity column is as wide as "eve\x1B]0;x\x07" written out (15),
  // and "Jörg" is four characters wide though five bytes long.
  EXPECT_EQ(list.out,
            "REMOTE       IDENTITY         ROOT DOMAINS  COUNTER  OPENS\n"
            "svc://h/r    eve\\x1B]0;x\\x07  h             1        yes\n"
            "svc://h/r    al               h             3        yes\n"
            "svc://h/q\"\\  J\xc3\xb6rg             h             2        yes\n");
  EXPECT_TRUE(only_line_feeds_end_lines(list.out));

  const Outcome json = tokens({"list", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"token_map\": \"" + map_path() +
                "\", \"tokens\": [\n"
                "  {\"remote\": \"svc://h/r\", \"identity\": \"eve\\u001b]0;x\\u0007\", "
                "\"root_domains\": [\"h\"], \"counter\": 1, \"opens\": true, \"refresh_token\": false},\n"
                "  {\"remote\": \"svc://h/r\", \"identity\": \"al\", "
                "\"root_domains\": [\"h\"], \"counter\": 3, \"opens\": true, \"refresh_token\": false},\n"
                "  {\"remote\": \"svc://h/q\\\"\\\\\", \"identity\": \"J\xc3\xb6rg\", "
                "\"root_domains\": [\"h\"], \"counter\": 2, \"opens\": true, \"refresh_token\": false}\n"
                "]}\n");

  // get writes the store's text as it is, for the script that asked.
  const Outcome get = tokens({"get", "svc://h/q\"\\", "J\xc3\xb6rg"});
  EXPECT_EQ(get.out, "t2\n");
}

// Asking about a store that was never made is an ordinary question with an exact answer for each
// command, and asking must not create anything.
TEST_F(KilnTokensPosixTest, NoStoreAnswersEveryCommandAndMakesNoFolder) {
  // Two levels are absent, so creating even the parent folder would be noticed.
  const auto store = base_ / "absent" / "store";
  auto values = env();
  values["KILN_AUTH_PATH"] = store.string();
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  // A plain `list` says on standard error that there is nothing, while `list --json` prints a
  // document with an empty array, so a script can parse its output in this case too. Both exit
  // with 0; `get`, `remove` and `status` exit with 1, as what they were asked for is not there.
  const Case cases[] = {
      {{"list"}, 0, "", "kiln-tokens: no tokens stored in \"" + (store / "tokens.toml").string() + "\"\n"},
      {{"list", "--json"},
       0,
       "{\"token_map\": \"" + (store / "tokens.toml").string() + "\", \"tokens\": []}\n",
       ""},
      {{"get", "svc://h/r", "u"}, 1, "", "kiln-tokens: no token stored for u under 'svc://h/r'\n"},
      {{"remove", "svc://h/r/", "u"}, 1, "", "kiln-tokens: no token of u under 'svc://h/r' to remove\n"},
      {{"status"},
       1,
       "store folder    " + store.string() + " (not there yet)\n",
       "kiln-tokens: no store yet: seed a token with credprime to make one\n"},
  };
  for (const Case& row : cases) {
    // The argument count tells `list` from `list --json` in a failure message, since both start
    // with the same word.
    SCOPED_TRACE(row.arguments.front() + " " + std::to_string(row.arguments.size()));
    const Outcome outcome = tokens(row.arguments, values);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err, row.err);
  }
  EXPECT_TRUE(std::filesystem::is_empty(base_.path()));

  // The default location, under XDG_DATA_HOME or HOME, is not made either.
  std::filesystem::create_directories(base_ / "home");
  // Both candidate folders exist and are empty, so a store made in either of them would show as a
  // new entry.
  std::filesystem::create_directories(base_ / "data");
  // One pass per variable. With HOME, XDG_DATA_HOME stays empty, so the location has to come from
  // HOME; with XDG_DATA_HOME, both are set. Both folders are checked after each pass, whichever
  // one was in use.
  for (const auto& [name, value] : std::map<std::string, std::string>{
           {"XDG_DATA_HOME", (base_ / "data").string()}, {"HOME", (base_ / "home").string()}}) {
    SCOPED_TRACE(name);
    // Built from nothing rather than from env(), so that no KILN_AUTH_PATH is set here and the
    // command has to work out the default location.
    std::map<std::string, std::string> defaults{
        {"HOME", (base_ / "home").string()}, {"XDG_DATA_HOME", ""}, {"KILN_AUTH_STORE", "fallback"}};
    defaults[name] = value;
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"list"},
                                                                       {"list", "--json"},
                                                                       {"get", "svc://h/r", "u"},
                                                                       {"remove", "svc://h/r", "u"},
                                                                       {"status"}}) {
      const Outcome outcome = tokens(arguments, defaults);
      // The commands rightly differ in exit status here, some 0 and some 1. Excluding 2 shows that
      // each one got past its argument check and really looked for the store.
      EXPECT_NE(outcome.status, 2) << outcome.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(base_ / "home"));
    EXPECT_TRUE(std::filesystem::is_empty(base_ / "data"));
  }
}

// Two ways to have a folder but no token: no map at all, and a map left empty by a remove. In
// both, `status` exits with 1 while `list` still succeeds.
TEST_F(KilnTokensPosixTest, StoreWithoutTokensIsNotWell) {
  // A folder without tokens.toml.
  const Outcome empty = tokens({"status"});
  EXPECT_EQ(empty.status, 1);
  // The folder line has no "(not there yet)" this time, since the folder exists; the map's line
  // carries it instead. Without a map there is no "tokens" summary line.
  EXPECT_EQ(empty.out, "store folder    " + base_.path().string() + "\n" + "token map       " + map_path() +
                           " (not there yet)\n"
                           "secure store    not asked, as KILN_AUTH_STORE is \"fallback\"\n"
                           "fallback file   " +
                           key_file().string() + ": no key (not present)\n");
  EXPECT_EQ(empty.err, "kiln-tokens: no tokens stored: seed one with credprime\n");
  EXPECT_EQ(tokens({"list"}).err, "kiln-tokens: no tokens stored in \"" + map_path() + "\"\n");

  // A map whose last token was removed.
  seed_ok({"svc://h", "r", "u", "t"});
  ASSERT_EQ(tokens({"remove", "svc://h/r", "u"}).status, 0);
  // Removing the last token keeps the file and writes an empty list into it. The file is not
  // deleted, so status can tell an emptied map from one that never existed.
  EXPECT_EQ(read_file(token_map()), "remotes = []\n");
  const Outcome emptied = tokens({"status"});
  EXPECT_EQ(emptied.status, 1);
  // An emptied map is counted as "0 tokens under 0 remotes", where a missing one is "not there
  // yet".
  EXPECT_NE(emptied.out.find("token map       " + map_path() + ": 0 tokens under 0 remotes\n"),
            std::string::npos)
      << emptied.out;
  // Exit status 1 comes from having no tokens, which is told on standard error. It must not be
  // presented as a problem with the store.
  EXPECT_EQ(emptied.out.find("problem"), std::string::npos) << emptied.out;
  EXPECT_EQ(emptied.err, "kiln-tokens: no tokens stored: seed one with credprime\n");
  const Outcome list = tokens({"list"});
  EXPECT_EQ(list.status, 0);
  // The table's heading is left out as well when there are no rows.
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(tokens({"list", "--json"}).out, "{\"token_map\": \"" + map_path() + "\", \"tokens\": []}\n");
}

// A map that cannot be parsed must stop each command, and `remove` above all: writing back a map
// it could not read would lose every entry.
TEST_F(KilnTokensPosixTest, UnreadableMapFailsEveryCommandAndStaysAsItWas) {
  seed_ok({"svc://h", "r", "u", "t"});
  // An array that is never closed is not valid TOML, so parsing fails as a whole and no entry can
  // be used.
  write_file(token_map(), "remotes = [");
  // Only the start of the message is fixed here. The parser's own explanation follows it and may
  // be worded in any way.
  const std::string failure = "kiln-tokens: Failed to load token map: \"" + map_path() + "\": ";
  // Taken after the damage was done, so the comparison at the end is with the broken file and
  // would also catch an attempt to repair it.
  const auto before = folder_state(base_.path());
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"list"}, {"list", "--json"}, {"get", "svc://h/r", "u"}, {"remove", "svc://h/r", "u"}}) {
    SCOPED_TRACE(arguments.front() + " " + std::to_string(arguments.size()));
    const Outcome outcome = tokens(arguments);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with(failure)) << outcome.err;
    // Exactly one line feed means the parser's explanation has been fitted into a single line,
    // however it was laid out.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  }
  // `status` is checked apart from the others because it reports the failure as a "problem" line
  // on standard output, among what else it found, instead of stopping with an error. The leading
  // line feed in the search ties the match to the start of a line.
  const Outcome status = tokens({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_NE(status.out.find("\nproblem         Failed to load token map: \"" + map_path() + "\": "),
            std::string::npos)
      << status.out;
  EXPECT_EQ(folder_state(base_.path()), before);
}

// The map is good but the key record is not. Listing still works, nothing opens, and each command
// says why. The damaged file must stay, as a new key in its place could not open the tokens.
TEST_F(KilnTokensPosixTest, DamagedKeyFileIsReportedAndLeftAsItIs) {
  seed_ok({"svc://h", "r", "alice", "a-token"});
  seed_ok({"svc://h", "s", "bob", "b-token"});
  write_key_file("short");
  // "short" has 5 bytes, where a whole record has 4 for the counter and 32 for the key, 36 in all.
  const std::string damaged = "The encryption key record in the fallback file \"" + key_file().string() +
                              "\" is damaged: it holds 5 bytes where a record holds 36";

  // The counters 1 and 2 are still shown, because a token's counter can be read without the key.
  // Only the last column depends on opening it, and tokens that do not open leave the exit status
  // of `list` at 0.
  const Outcome list = tokens({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out,
            "REMOTE     IDENTITY  ROOT DOMAINS  COUNTER  OPENS\n"
            "svc://h/r  alice     h             1        no\n"
            "svc://h/s  bob       h             2        no\n");
  EXPECT_TRUE(
      list.err.starts_with("kiln-tokens: tokens marked \"no\" open under no key this session can reach: "))
      << list.err;
  EXPECT_NE(list.err.find(damaged), std::string::npos) << list.err;

  const Outcome get = tokens({"get", "svc://h/r", "alice"});
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.out, "");
  EXPECT_NE(get.err.find(damaged), std::string::npos) << get.err;

  const Outcome status = tokens({"status"});
  EXPECT_EQ(status.status, 1);
  // "refused" sets a damaged record apart from "no key", which is the answer when the file is
  // absent. The details are left to the "problem" line.
  EXPECT_NE(
      status.out.find("fallback file   " + key_file().string() + ": refused (see the problems below)\n"),
      std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("tokens          0 of 2 open\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("problem         " + damaged), std::string::npos) << status.out;
  expect_readers_change_nothing(env(), {"svc://h/r", "alice"});
  // Checks the file by its content as well: no command has completed, replaced or removed the
  // record.
  EXPECT_EQ(read_file(key_file()), "short");
}

// Tokens under two keys, only one of which this session has: the fallback
// file's key opens two tokens, a key no home holds sealed a third, and a
// fourth is no sealed token at all.
TEST_F(KilnTokensPosixTest, TokensUnderAKeyNoHomeHoldsAreMarkedAndReported) {
  const std::vector<std::uint8_t> file_key(32, 0x22);
  const std::vector<std::uint8_t> lost_key(32, 0x33);
  // Lets credprime lay out the store first. Both the key file and the map are then overwritten, so
  // the identity "seeded" appears in none of the listings below.
  seed_ok({"svc://h", "r", "seeded", "s-token"});
  // The next counter, 9, lies above 4 and 5, the counters used below with this key, as it would in
  // a store that had handed them out itself.
  write_key_file(key_record_bytes(9, file_key));
  kiln_credential::TokenMap map;
  // Each entry shows a different mix: alice opens and has a refresh token, bob is sealed under the
  // lost key and has no root domains, carol's text was never sealed, and dave opens but has no
  // root domains.
  map.remotes.push_back(RemoteIdentity{
      "svc://h/r",
      {IdentityToken{"alice", seal_user_token(file_key, 4, "a-token").value(), {"h"}, std::string("F1")},
       IdentityToken{"bob", seal_user_token(lost_key, 6, "b-token").value(), {}, std::nullopt}}});
  map.remotes.push_back(RemoteIdentity{
      "svc://h/s",
      {IdentityToken{"carol", "not sealed", {}, std::nullopt},
       IdentityToken{"dave", seal_user_token(file_key, 5, "d-token").value(), {}, std::nullopt}}});
  write_file(token_map(), serialize_token_map(map).value());

  // A missing value is shown as "-": the root domains of bob, carol and dave, and carol's counter,
  // as her text is not a sealed token. Bob's counter, 6, is shown although his token cannot be
  // opened.
  const Outcome list = tokens({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "REMOTE     IDENTITY  ROOT DOMAINS  COUNTER  OPENS\n"
            "svc://h/r  alice     h             4        yes\n"
            "svc://h/r  bob       -             6        no\n"
            "svc://h/s  carol     -             -        no\n"
            "svc://h/s  dave      -             5        yes\n");
  // Only the secure store is named as a reason. The fallback file did supply a key, so it is not
  // listed among the homes that gave none.
  EXPECT_EQ(
      list.err,
      "kiln-tokens: tokens marked \"no\" open under no key this session can reach: the secure store: not "
      "asked, as KILN_AUTH_STORE is \"fallback\"\n");
  // In JSON the gaps stay typed: an empty array for no root domains and null for an unreadable
  // counter. Alice's "refresh_token" is true because the map files "F1" for her.
  EXPECT_EQ(
      tokens({"list", "--json"}).out,
      "{\"token_map\": \"" + map_path() +
          "\", \"tokens\": [\n"
          "  {\"remote\": \"svc://h/r\", \"identity\": \"alice\", \"root_domains\": [\"h\"], \"counter\": 4, "
          "\"opens\": true, \"refresh_token\": true},\n"
          "  {\"remote\": \"svc://h/r\", \"identity\": \"bob\", \"root_domains\": [], \"counter\": 6, "
          "\"opens\": false, \"refresh_token\": false},\n"
          "  {\"remote\": \"svc://h/s\", \"identity\": \"carol\", \"root_domains\": [], \"counter\": null, "
          "\"opens\": false, \"refresh_token\": false},\n"
          "  {\"remote\": \"svc://h/s\", \"identity\": \"dave\", \"root_domains\": [], \"counter\": 5, "
          "\"opens\": true, \"refresh_token\": false}\n"
          "]}\n");

  EXPECT_EQ(tokens({"get", "svc://h/s", "dave"}).out, "d-token\n");
  // A token under a lost key and a text that is no token get the same answer. "1 key found" tells
  // the user that a key was there and did not fit.
  for (const std::string identity : {"bob", "carol"}) {
    SCOPED_TRACE(identity);
    const std::string remote = identity == "bob" ? "svc://h/r" : "svc://h/s";
    const Outcome get = tokens({"get", remote, identity});
    EXPECT_EQ(get.status, 1);
    EXPECT_EQ(get.out, "");
    EXPECT_TRUE(get.err.starts_with("kiln-tokens: The token of " + identity + " for '" + remote +
                                    "' opens under no encryption key this session can reach (1 key found; "))
        << get.err;
  }

  const Outcome status = tokens({"status"});
  EXPECT_EQ(status.status, 1);
  // The counts must agree with each other: alice and dave make "2 of 4" under the file's key, and
  // bob and carol are the 2 in the problem line.
  EXPECT_EQ(
      status.out,
      "store folder    " + base_.path().string() + "\n" + "token map       " + map_path() +
          ": 4 tokens under 2 remotes\n"
          "secure store    not asked, as KILN_AUTH_STORE is \"fallback\"\n"
          "fallback file   " +
          key_file().string() +
          ": holds the key (next counter 9); 2 of 4 tokens open under it\n"
          "tokens          2 of 4 open\n"
          "problem         2 of the 4 tokens in \"" +
          map_path() +
          "\" open under no key this session can reach (the secure store: not asked, as KILN_AUTH_STORE "
          "is \"fallback\")\n");
  // Problems belong to the report on standard output. Standard error is used when there is no
  // store or no token to report on.
  EXPECT_EQ(status.err, "");
  expect_readers_change_nothing(env(), {"svc://h/r", "alice"});
}

// What the map would be without one entry, in the store's own layout.
std::string without(const std::string& text, std::size_t remote, std::size_t token) {
  // Parsing and serializing again gives the text the store itself would write, so a test can
  // compare whole files. Both indexes must exist in the map. For example, (text, 0, 1) drops the
  // second token of the first remote.
  auto map = parse_token_map(text).value();
  auto& tokens = map.remotes[remote].token;
  tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(token));
  // An emptied remote is dropped too, as `remove` does. `tokens` refers into that remote and must
  // not be used after this erase.
  if (tokens.empty()) map.remotes.erase(map.remotes.begin() + static_cast<std::ptrdiff_t>(remote));
  return serialize_token_map(map).value();
}

// Removes from the middle of a remote, then a remote's only token, then tries removals that match
// nothing. The whole file is compared after each stage.
TEST_F(KilnTokensPosixTest, RemoveTakesOutOneEntryAndKeepsEveryOtherByteForByte) {
  seed_ok({"https://auth.example.com/", "repo", "alice", "a-token", "extra.example"});
  seed_ok({"https://auth.example.com/", "repo", "bob", "b-token"});
  seed_ok({"https://auth.example.com/", "repo", "carol", "c-token"});
  seed_ok({"svc://h", "r", "alice", "s-token"});
  // A refresh token another tool filed stays with its entry.
  auto map = stored_map();
  // credprime files no refresh token in these tests, so one is added through the library. A remove
  // that rewrote entries from a partial view would drop it.
  map.remotes[0].token[0].refresh_token = "F1";
  write_file(token_map(), serialize_token_map(map).value());
  // The state of the key file alone, for comparison after all the removes. It is taken after the
  // last seed, since each seed moves the counter on.
  const auto key_before = folder_state(base_.path())["sec-kiln_encryption_key"];

  // Bob, in the middle of his remote, through a remote with trailing slashes.
  std::string expected = without(read_file(token_map()), 0, 1);
  // The expected text is worked out before this run, because the run changes the file it is
  // derived from. Index 0, 1 is bob, between alice and carol.
  Outcome removed = tokens({"remove", "https://auth.example.com/repo//", "bob"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "");
  // The confirmation goes to standard error and names the remote as filed, without the slashes
  // that were typed.
  EXPECT_EQ(removed.err, "kiln-tokens: removed the token of bob under 'https://auth.example.com/repo'\n");
  EXPECT_EQ(read_file(token_map()), expected);

  // The last token of a remote takes the remote with it.
  expected = without(read_file(token_map()), 1, 0);
  removed = tokens({"remove", "svc://h/r", "alice"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(read_file(token_map()), expected);
  EXPECT_EQ(stored_map().remotes.size(), 1u);

  // Nothing that does not match exactly is removed, and then nothing changes.
  const auto before = folder_state(base_.path());
  struct Case {
    std::string remote;
    std::string identity;
    std::string filed;
  };
  // In order: a token already removed, the wrong case in the identity, the wrong case in the host,
  // a remote that is only the start of a filed one, one that goes beyond it, and a remote that
  // went with its last token.
  const Case cases[] = {
      {"https://auth.example.com/repo", "bob", "https://auth.example.com/repo"},
      {"https://auth.example.com/repo", "Alice", "https://auth.example.com/repo"},
      {"https://Auth.example.com/repo", "alice", "https://Auth.example.com/repo"},
      {"https://auth.example.com", "alice", "https://auth.example.com"},
      {"https://auth.example.com/repo/x", "alice", "https://auth.example.com/repo/x"},
      {"svc://h/r", "alice", "svc://h/r"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.remote + " " + row.identity);
    const Outcome outcome = tokens({"remove", row.remote, row.identity});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "kiln-tokens: no token of " + row.identity + " under '" + row.filed + "' to remove\n");
  }
  // The comparison includes modification times, so a remove that finds nothing must not even write
  // the same map back.
  EXPECT_EQ(folder_state(base_.path()), before);

  // The key was neither read for this nor changed, and what is left opens.
  EXPECT_EQ(folder_state(base_.path())["sec-kiln_encryption_key"], key_before);
  // Alice and carol stood on either side of bob, so opening both shows that neither neighbour was
  // harmed when his entry was cut out.
  EXPECT_EQ(tokens({"get", "https://auth.example.com/repo", "alice"}).out, "a-token\n");
  EXPECT_EQ(tokens({"get", "https://auth.example.com/repo", "carol"}).out, "c-token\n");
  const Outcome json = tokens({"list", "--json"});
  // Alice keeps her root domains in order, her counter 1 and the refresh token added by hand.
  EXPECT_NE(
      json.out.find("\"identity\": \"alice\", \"root_domains\": [\"extra.example\", \"auth.example.com\"], "
                    "\"counter\": 1, \"opens\": true, \"refresh_token\": true}"),
      std::string::npos)
      << json.out;
}

// Whoever may write the store's folder may have put any map there, with any
// token filed under any remote: the store's own report says nothing is read
// from such a folder, and a reader hands out no token from it.
TEST_F(KilnTokensPosixTest, FolderOthersMayWriteIsReportedAndNoTokenIsReadFromIt) {
  // Seeded while the folder still has its normal permissions, so there is a real token that `get`
  // would print if it skipped the check.
  seed_ok({"svc://h", "r", "alice", "a-token"});
  // chmod sets the mode exactly, without the umask being applied, so the folder really is writable
  // by all users whatever the test was started with.
  ASSERT_EQ(::chmod(base_.path().c_str(), 0777), 0);
  const std::string refusal =
      "The store folder \"" + base_.path().string() + "\" may be changed by every user";

  const Outcome status = tokens({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_NE(status.out.find("problem         " + refusal), std::string::npos) << status.out;

  // `remove` has to refuse as well: it would read the map in this folder and write it back.
  const Outcome remove = tokens({"remove", "svc://h/r", "alice"});
  EXPECT_EQ(remove.status, 1);
  EXPECT_TRUE(remove.err.starts_with("kiln-tokens: " + refusal)) << remove.err;

  const Outcome get = tokens({"get", "svc://h/r", "alice"});
  EXPECT_EQ(get.status, 1);
  // The point of the test: the token exists and its key is at hand, yet nothing reaches standard
  // output.
  EXPECT_EQ(get.out, "");
  EXPECT_TRUE(get.err.starts_with("kiln-tokens: " + refusal)) << get.err;
}

// Seeds and removes started together on one store, all on one processor so
// that they interleave as much as they can. Whatever their order, nothing is
// lost: every token a seed reported is filed and opens to its text unless a
// remove reported taking it out, every token a remove reported is gone, and
// the map is whole. Bounded: 3 rounds of 12 processes, each cut off after 30 s.
TEST_F(KilnTokensPosixTest, RemovesRacingSeedsLoseNothingAndLeaveNoHalfWrittenToken) {
  // Keeps the processors this thread may use, to be restored once the children are started.
  cpu_set_t all{};
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one{};
  CPU_ZERO(&one);
  // Picks the first processor that is allowed. Processor 0 cannot be taken for granted, as the
  // process may be confined to others, and pinning to a forbidden one would fail.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  const std::vector<std::uint8_t> key(32, 0x5a);
  // Each round starts 6 seeds, 4 removes of planted tokens and 2 removes of seeded ones, 12
  // processes in all.
  constexpr int kRounds = 3;
  constexpr int kSeeds = 6;
  constexpr int kPlanted = 4;
  // Seeds 0 and 1 each race a remove of their own token.
  constexpr int kRacedSeeds = 2;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round begins with an empty store, so counters, tokens and leftover files of one round
    // cannot hide a fault in the next.
    std::filesystem::remove_all(base_.path());
    std::filesystem::create_directory(base_.path());
    // A new folder's mode depends on the umask. Setting it to owner only keeps the store from
    // being refused as one that others may change.
    std::filesystem::permissions(base_.path(), std::filesystem::perms::owner_all);
    // Planted tokens under the stored key, each at a counter below the key's.
    write_key_file(key_record_bytes(100, key));
    // Planted tokens use counters 10 to 13, and the key's next counter is 100, so a number handed
    // out to a seed cannot clash with theirs.
    kiln_credential::TokenMap planted;
    for (int index = 0; index < kPlanted; ++index) {
      planted.remotes.push_back(RemoteIdentity{
          "svc://race/planted" + std::to_string(index),
          {IdentityToken{"u",
                         seal_user_token(key, 10 + index, "planted-" + std::to_string(index)).value(),
                         {"race"},
                         std::nullopt}}});
    }
    write_file(token_map(), serialize_token_map(planted).value());

    // A remove of each planted token, and of seeds 0 and 1, started among
    // the seeds.
    struct Remove {
      std::string remote;  // as filed
      // True if the token may not be filed yet when the remove runs, in which case finding nothing
      // is a valid result.
      bool races_its_seed;
      std::unique_ptr<TokensChild> child;
    };
    // A child inherits its parent's processor affinity, so this thread is pinned before the first
    // process is started and released only after the last.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    std::vector<std::unique_ptr<Child>> seeds;
    std::vector<Remove> removes;
    // The starts are mixed: seed 0, remove of planted 0, remove of seed 0, seed 1 and so on. From
    // index 2 on, only planted tokens are removed, and from index 4 on, only seeds are started.
    for (int index = 0; index < kSeeds; ++index) {
      const std::string seeded = "svc://race/seed" + std::to_string(index);
      seeds.push_back(std::make_unique<Child>(
          std::vector<std::string>{seeded, "r", "u", "seeded-" + std::to_string(index)}, env()));
      if (index < kPlanted) {
        const std::string remote = "svc://race/planted" + std::to_string(index);
        // The command gets the remote with a trailing slash, while the record keeps it without
        // one, as that is the form expected in the message.
        removes.push_back(
            {remote, false,
             std::make_unique<TokensChild>(std::vector<std::string>{"remove", remote + "/", "u"}, env())});
      }
      if (index < kRacedSeeds) {
        // The seed files its token under the host plus its repository "r", so the remove has to
        // name that whole remote.
        removes.push_back(
            {seeded + "/r", true,
             std::make_unique<TokensChild>(std::vector<std::string>{"remove", seeded + "/r", "u"}, env())});
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);

    std::map<std::string, std::string> reported;  // remote -> plain token
    for (int index = 0; index < kSeeds; ++index) {
      // Every seed must succeed: waiting for the others is allowed, giving up is not. While one
      // process is waited for, the rest keep running.
      const Outcome outcome = seeds[index]->wait(std::chrono::seconds(30));
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      if (outcome.status == 0) {
        // The value is the exact text given to the seed with this index, so that the final
        // comparison covers contents as well as names.
        reported["svc://race/seed" + std::to_string(index) + "/r"] = "seeded-" + std::to_string(index);
      }
    }
    std::set<std::string> removed;
    for (Remove& remove : removes) {
      SCOPED_TRACE(remove.remote);
      const Outcome outcome = remove.child->wait(std::chrono::seconds(30));
      EXPECT_EQ(outcome.out, "");
      // The remove's own word is recorded, and the map is checked against it later. Success is
      // possible for any of the six, so the message is checked for each.
      if (outcome.status == 0) {
        EXPECT_EQ(outcome.err, "kiln-tokens: removed the token of u under '" + remove.remote + "'\n");
        removed.insert(remove.remote);
      } else {
        // Only a remove that ran before its seed finds nothing.
        EXPECT_TRUE(remove.races_its_seed) << outcome.err;
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "kiln-tokens: no token of u under '" + remove.remote + "' to remove\n");
      }
    }

    // Read only after all 12 processes have been waited for, so nothing is still being written.
    auto map = parse_token_map(read_file(token_map()));
    ASSERT_TRUE(map.has_value()) << map.error().display();
    const auto stored = stored_key();
    // No seed may have replaced the planted key with a new one, as tokens sealed under the old key
    // would then be lost.
    EXPECT_EQ(std::vector<std::uint8_t>(stored.key.begin(), stored.key.end()), key);
    std::map<std::string, std::string> filed;
    std::set<std::uint32_t> counters;
    for (const auto& remote : map->remotes) {
      // Each remote was given one identity only, and a remote without tokens is dropped, so any
      // other number means a damaged or merged entry.
      ASSERT_EQ(remote.token.size(), 1u) << remote.remote;
      auto opened = kiln_credential::open_user_token(stored.key, remote.token[0].token);
      ASSERT_TRUE(opened.has_value()) << remote.remote << ": a filed token does not open";
      // insert() reports false for a number already in the set. Two seeds that read the same key
      // record before either had moved its counter on would show up here.
      EXPECT_TRUE(counters.insert(opened->counter).second) << "counter " << opened->counter << " used twice";
      // The token's bytes, then the 16 zero bytes sealed after them.
      filed[remote.remote] = std::string(opened->plaintext.begin(), opened->plaintext.end() - 16);
    }
    // Planted tokens are left out because each must have been removed; one still filed would break
    // the equality. If seed 0's token was removed and seed 1's remove came too early, the map must
    // hold exactly seeds 1 to 5.
    std::map<std::string, std::string> expected;
    for (const auto& [remote, plain] : reported) {
      if (!removed.contains(remote)) expected[remote] = plain;
    }
    EXPECT_EQ(filed, expected);
  }
}

// Against a keyring of the test's own on a private bus.
class KilnTokensKeyringPosixTest : public KilnTokensPosixTest {
 protected:
  // start() returns an empty text on success and otherwise the reason, which becomes the skip
  // message. Skipping in SetUp keeps the test body from running, so a machine without a usable
  // keyring reports a skip and not a failure.
  void SetUp() override {
    const std::string why_not = keyring_.start();
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }

  // A session that uses the keyring; `fallback` switches it off.
  std::map<std::string, std::string> keyring_env(bool fallback = false) const {
    auto values = env(fallback);
    // The keyring's variables are written last and win over the fixture's. They are set even when
    // `fallback` is true, so in such a session the keyring could be reached but is not asked.
    for (const auto& [name, value] : keyring_.env()) values[name] = value;
    return values;
  }

  // Starts credprime directly, because seed_ok offers no way to pass the keyring's environment.
  void seed_two_into_keyring() const {
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"https://auth.example.com", "repo", "alice", "a-token"}, {"svc://h", "r", "bob", "b-token"}}) {
      const Outcome outcome = Child(arguments, keyring_env()).wait();
      ASSERT_EQ(outcome.status, 0) << outcome.err;
    }
    // The record has the same 36 bytes in the keyring as in the file. Together with the check that
    // no key file exists, this gives the tests their starting point: the key has one home only.
    ASSERT_EQ(keyring_.key_record().size(), 36u);
    ASSERT_FALSE(std::filesystem::exists(key_file()));
  }

  // The two listings differ only in the last column. The counters 1 and 2 appear in both, as
  // reading them takes no key.
  static constexpr std::string_view kBothOpen =
      "REMOTE                         IDENTITY  ROOT DOMAINS      COUNTER  OPENS\n"
      "https://auth.example.com/repo  alice     auth.example.com  1        yes\n"
      "svc://h/r                      bob       h                 2        yes\n";
  static constexpr std::string_view kNeitherOpens =
      "REMOTE                         IDENTITY  ROOT DOMAINS      COUNTER  OPENS\n"
      "https://auth.example.com/repo  alice     auth.example.com  1        no\n"
      "svc://h/r                      bob       h                 2        no\n";

  // GoogleTest makes a new fixture object for every test, so no keyring, key or lock state is
  // carried over from one test to the next.
  PrivateKeyring keyring_;
};

// One store is seen by two sessions, one that asks the keyring and one that does not. Only the
// first opens the tokens, and neither changes the store or the keyring.
TEST_F(KilnTokensKeyringPosixTest, KeyInTheKeyringOpensEveryTokenAndOnlyThere) {
  seed_two_into_keyring();
  // Kept for the end of the test, since expect_readers_change_nothing looks only at the store's
  // folder and would miss a change in the keyring.
  const std::string record = keyring_.key_record();

  const Outcome list = tokens({"list"}, keyring_env());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, kBothOpen);
  EXPECT_EQ(list.err, "");
  const Outcome get = tokens({"get", "svc://h/r/", "bob"}, keyring_env());
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "b-token\n");
  EXPECT_EQ(get.err, "");
  const Outcome status = tokens({"status"}, keyring_env());
  EXPECT_EQ(status.status, 0) << status.out;
  // The missing key file is shown but is no problem, since the secure store's key opens both
  // tokens; the exit status stays 0.
  EXPECT_EQ(status.out, "store folder    " + base_.path().string() + "\n" + "token map       " + map_path() +
                            ": 2 tokens under 2 remotes\n"
                            "secure store    holds the key (next counter 3); 2 of 2 tokens open under it\n"
                            "fallback file   " +
                            key_file().string() +
                            ": no key (not present)\n"
                            "tokens          all 2 open\n");
  expect_readers_change_nothing(keyring_env(), {"svc://h/r", "bob"});

  // A session that does not look in the keyring opens none of them.
  const Outcome fallback_list = tokens({"list"}, keyring_env(/*fallback=*/true));
  EXPECT_EQ(fallback_list.status, 0);
  EXPECT_EQ(fallback_list.out, kNeitherOpens);
  // Neither home gave a key, so both are named with their reasons, joined by a semicolon.
  EXPECT_EQ(
      fallback_list.err,
      "kiln-tokens: tokens marked \"no\" open under no key this session can reach: the secure store: not "
      "asked, as KILN_AUTH_STORE is \"fallback\"; the fallback file \"" +
          key_file().string() + "\": not present\n");
  const Outcome fallback_get = tokens({"get", "svc://h/r", "bob"}, keyring_env(true));
  EXPECT_EQ(fallback_get.status, 1);
  EXPECT_EQ(fallback_get.out, "");
  // "0 keys found" tells a session without any key apart from one whose key does not fit.
  EXPECT_TRUE(
      fallback_get.err.starts_with("kiln-tokens: The token of bob for 'svc://h/r' opens under no "
                                   "encryption key this session can reach (0 keys found; "))
      << fallback_get.err;
  const Outcome fallback_status = tokens({"status"}, keyring_env(true));
  EXPECT_EQ(fallback_status.status, 1);
  EXPECT_NE(fallback_status.out.find("tokens          0 of 2 open\nproblem         2 of the 2 tokens in"),
            std::string::npos)
      << fallback_status.out;
  expect_readers_change_nothing(keyring_env(true), {"svc://h/r", "bob"});
  // The sessions that found no key must not have made one, either in the keyring or as a new
  // fallback file.
  EXPECT_EQ(keyring_.key_record(), record);
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

// A locked keyring holds the key but will not hand it over. Reading tokens has to fail with that
// reason, while removing an entry works on the map alone.
TEST_F(KilnTokensKeyringPosixTest, LockedKeyringOpensNothingYetRemoveWorks) {
  seed_two_into_keyring();
  ASSERT_TRUE(keyring_.lock());
  // The wording shared by the messages of `list` and `get`. The report of `status` starts its line
  // differently and is matched separately.
  const std::string locked = "is locked and could not be unlocked";

  const Outcome list = tokens({"list"}, keyring_env());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, kNeitherOpens);
  EXPECT_NE(list.err.find(locked), std::string::npos) << list.err;

  const Outcome get = tokens({"get", "svc://h/r", "bob"}, keyring_env());
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.out, "");
  EXPECT_NE(get.err.find(locked), std::string::npos) << get.err;
  // The reason from the keyring has to fit into the same single line as the rest of the message.
  EXPECT_EQ(std::count(get.err.begin(), get.err.end(), '\n'), 1) << get.err;

  const Outcome status = tokens({"status"}, keyring_env());
  EXPECT_EQ(status.status, 1);
  EXPECT_NE(status.out.find("\nsecure store    locked ("), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\ntokens          0 of 2 open\n"), std::string::npos) << status.out;
  expect_readers_change_nothing(keyring_env(), {"svc://h/r", "bob"});

  // Removing needs no key.
  const std::string expected = without(read_file(token_map()), 1, 0);
  // Bob's is the only token of remote 1, so the expected map has lost that remote as well.
  const Outcome removed = tokens({"remove", "svc://h/r", "bob"}, keyring_env());
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(read_file(token_map()), expected);
  // The locked keyring must not lead the command to set up a key in the fallback file instead.
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

// Two homes with the same key are no conflict, so status exits with 0 and prints no problem line.
TEST_F(KilnTokensKeyringPosixTest, SameKeyInBothHomesIsWell) {
  seed_two_into_keyring();
  // Copies the whole record, counter included, so both homes agree on 3 as the next counter as
  // well as on the key.
  write_key_file(keyring_.key_record());

  const Outcome status = tokens({"status"}, keyring_env());
  EXPECT_EQ(status.status, 0) << status.out;
  // Each home is counted on its own, so both say "2 of 2", while the summary counts every token
  // once and says 2, not 4.
  EXPECT_EQ(status.out, "store folder    " + base_.path().string() + "\n" + "token map       " + map_path() +
                            ": 2 tokens under 2 remotes\n"
                            "secure store    holds the key (next counter 3); 2 of 2 tokens open under it\n"
                            "fallback file   " +
                            key_file().string() +
                            ": holds the key (next counter 3); 2 of 2 tokens open under it\n"
                            "tokens          all 2 open\n");
  EXPECT_EQ(tokens({"list"}, keyring_env()).out, kBothOpen);
  // Either home alone opens everything.
  EXPECT_EQ(tokens({"list"}, keyring_env(/*fallback=*/true)).out, kBothOpen);
  // Shows that the copied key really opens a token to its text, not only that the listing says it
  // would.
  EXPECT_EQ(tokens({"get", "https://auth.example.com/repo", "alice"}, keyring_env(true)).out, "a-token\n");
  expect_readers_change_nothing(keyring_env(), {"svc://h/r", "bob"});
}

// With a different key in each home, every token can still be read, yet status must report the
// state as a problem.
TEST_F(KilnTokensKeyringPosixTest, DifferentKeysInTheTwoHomesAreReportedAndBothRead) {
  seed_two_into_keyring();
  const std::vector<std::uint8_t> file_key(32, 0x22);
  // The file's next counter is 8, one above the 7 used for carol's token below.
  write_key_file(key_record_bytes(8, file_key));
  auto map = stored_map();
  map.remotes[1].token.push_back(
      IdentityToken{"carol", seal_user_token(file_key, 7, "c-token").value(), {"h"}, std::nullopt});
  write_file(token_map(), serialize_token_map(map).value());

  const Outcome list = tokens({"list"}, keyring_env());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "REMOTE                         IDENTITY  ROOT DOMAINS      COUNTER  OPENS\n"
            "https://auth.example.com/repo  alice     auth.example.com  1        yes\n"
            "svc://h/r                      bob       h                 2        yes\n"
            "svc://h/r                      carol     h                 7        yes\n");
  // The two reads together show that `get` tries the key of each home and does not stop at the
  // first one it finds.
  EXPECT_EQ(tokens({"get", "svc://h/r", "bob"}, keyring_env()).out, "b-token\n");
  EXPECT_EQ(tokens({"get", "svc://h/r", "carol"}, keyring_env()).out, "c-token\n");

  const Outcome status = tokens({"status"}, keyring_env());
  EXPECT_EQ(status.status, 1);
  // All three tokens open, 2 under one key and 1 under the other, so the exit status of 1 comes
  // from the differing keys alone. The text searched for ends inside the problem line, whose
  // remaining words are not fixed here.
  EXPECT_NE(
      status.out.find("secure store    holds the key (next counter 3); 2 of 3 tokens open under it\n"
                      "fallback file   " +
                      key_file().string() +
                      ": holds the key (next counter 8); 1 of 3 tokens open under it\n"
                      "tokens          all 3 open\n"
                      "problem         The secure store and the fallback file \"" +
                      key_file().string() + "\" hold different keys (2 tokens open under the first, 1 token"),
      std::string::npos)
      << status.out;

  // Without the keyring only the file's token opens.
  const Outcome fallback_list = tokens({"list"}, keyring_env(/*fallback=*/true));
  // Alice's token needs the keyring's key and is marked "no" in this session, while carol's opens
  // with the file's key.
  EXPECT_NE(fallback_list.out.find("alice     auth.example.com  1        no\n"), std::string::npos)
      << fallback_list.out;
  EXPECT_NE(fallback_list.out.find("carol     h                 7        yes\n"), std::string::npos)
      << fallback_list.out;
  // Carol is chosen so that `get` has to use the fallback file's key even though the keyring
  // offers one too.
  expect_readers_change_nothing(keyring_env(), {"svc://h/r", "carol"});
}

}  // namespace
