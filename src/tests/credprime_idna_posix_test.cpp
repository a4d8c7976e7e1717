// The credprime command with international host names: the remote's root
// domain is filed in its ASCII form, and on a machine where ICU cannot be
// loaded a remote with an ASCII host still seeds while a host that needs
// IDNA fails to parse with a record naming the library.
//
// "ICU cannot be loaded" is made real: the command runs in a private mount
// namespace in which /dev/null is mounted over the ICU library the loader
// would open, so the loader itself fails, exactly as it would on a machine
// with a damaged or missing ICU.

#include <dlfcn.h>
#include <link.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_credential/token_map.hpp"
#include "kiln_testing/child_process.hpp"
#include "kiln_testing/fixtures.hpp"

namespace {

using kiln_testing::read_file;
using kiln_testing::TempDir;

using kiln_testing::Outcome;

// Runs `argv` with `env` laid over this process's environment (less its
// KILN_ variables), standard input empty.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  return kiln_testing::run_process({.argv = argv, .env = env});
}

// The root domains filed for `remote` in the store's token map.
std::vector<std::string> filed_root_domains(const TempDir& store, std::string_view remote) {
  auto map = kiln_credential::parse_token_map(read_file(store.path() / "tokens.toml"));
  if (!map) {
    ADD_FAILURE() << "tokens.toml does not parse";
    return {};
  }
  for (const auto& identity : map->remotes) {
    if (identity.remote == remote && !identity.token.empty()) {
      return identity.token.front().acceptable_root_domains;
    }
  }
  ADD_FAILURE() << "nothing filed under " << remote;
  return {};
}

std::map<std::string, std::string> store_env(const TempDir& store) {
  return {{"KILN_AUTH_PATH", store.path().string()}, {"KILN_AUTH_STORE", "fallback"}, {"KILN_LOG", "4"}};
}

TEST(CredprimeIdnaPosixTest, InternationalHostFilesItsAsciiRootDomain) {
  struct Case {
    std::string_view name;
    std::string auth_url;
    std::string remote;
    std::string root_domain;
  };
  const Case cases[] = {
      {"Unicode letters, upper case folded",
       "https://B\xC3\x9C"
       "cher.Example/",
       "https://B\xC3\x9C"
       "cher.Example/repo",
       "xn--bcher-kva.example"},
      {"already in Punycode", "https://xn--bcher-kva.example", "https://xn--bcher-kva.example/repo",
       "xn--bcher-kva.example"},
      {"sharp s kept, not mapped to ss",
       "https://stra\xC3\x9F"
       "e.example",
       "https://stra\xC3\x9F"
       "e.example/repo",
       "xn--strae-oqa.example"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir store;
    const Outcome outcome =
        run({CREDPRIME_PATH, row.auth_url, "repo", "alice@example.com", "the-token", "example.org"},
            store_env(store));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err.find("kiln_url::idna"), std::string::npos) << outcome.err;
    EXPECT_EQ(filed_root_domains(store, row.remote),
              (std::vector<std::string>{"example.org", row.root_domain}));
  }
}

// The file the loader opens for `soname`, as this process finds it.
std::string loaded_path(const char* soname) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {};
  link_map* map = nullptr;
  std::string path;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = map->l_name;
  dlclose(library);
  return path;
}

TEST(CredprimeIdnaPosixTest, WithoutIcuAnAsciiHostSeedsAndAnInternationalOneNamesTheLibrary) {
  const std::string icu = loaded_path(KILN_ICU_UC_SONAME);
  ASSERT_FALSE(icu.empty()) << KILN_ICU_UC_SONAME << " is not installed here";
  // The namespace needs user namespaces or root; without either the
  // situation cannot be made on this machine.
  if (run({"unshare", "--mount", "--map-root-user", "true"}, {}).status != 0) {
    GTEST_SKIP() << "cannot make a private mount namespace here (unshare --mount --map-root-user)";
  }
  // `sh -c SCRIPT sh LIBRARY COMMAND ARGS...`: hide ICU, then run the command.
  const auto without_icu = [&](const std::string& auth_url, const TempDir& store) {
    return run({"unshare", "--mount", "--map-root-user", "sh", "-c",
                "mount --bind /dev/null \"$1\" || exit 99; shift; exec \"$@\"", "sh", icu, CREDPRIME_PATH,
                auth_url, "repo", "alice@example.com", "the-token", "example.org"},
               store_env(store));
  };
  const std::string record = std::string("[4] kiln_url::idna: Failed to load ") + KILN_ICU_UC_SONAME;

  TempDir ascii_store;
  const Outcome ascii = without_icu("https://auth.example.com/", ascii_store);
  ASSERT_NE(ascii.status, 99) << "cannot hide " << icu << ": " << ascii.err;
  EXPECT_EQ(ascii.status, 0) << ascii.err;
  EXPECT_NE(
      ascii.err.find("seeded authz token under 'https://auth.example.com/repo' for alice@example.com\n"),
      std::string::npos)
      << ascii.err;
  EXPECT_EQ(ascii.err.find("kiln_url::idna"), std::string::npos) << ascii.err;
  EXPECT_EQ(filed_root_domains(ascii_store, "https://auth.example.com/repo"),
            (std::vector<std::string>{"example.org", "auth.example.com"}));

  TempDir international_store;
  const Outcome international = without_icu(
      "https://b\xC3\xBC"
      "cher.example/",
      international_store);
  EXPECT_EQ(international.status, 0) << international.err;
  EXPECT_NE(international.err.find(record), std::string::npos) << international.err;
}

}  // namespace
