// seed_token: files one token in the kiln credential store, the way another
// kiln tool would, and prints the store's log records as they come.
//
//   seed_token <remote> <identity> <token>
//
// The store's directory and key location follow the same environment
// variables as credprime (KILN_AUTH_PATH, KILN_AUTH_STORE).

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "kiln_base/logging.hpp"
#include "kiln_base/runtime.hpp"
#include "kiln_credential/seed.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: seed_token <remote> <identity> <token>\n", stderr);
    return 2;
  }

  // Every record from level 1 up, on standard error. The store's records
  // name what happened (a new key, the fallback file) but never the token.
  kiln_base::set_hook(
      kiln_base::LogHook{[](std::uint32_t level, std::string_view target, std::string_view message) {
                           std::fprintf(stderr, "seed_token log [%u] %.*s: %.*s\n",
                                        static_cast<unsigned>(level), static_cast<int>(target.size()),
                                        target.data(), static_cast<int>(message.size()), message.data());
                         },
                         1});

  auto runtime = kiln_base::CurrentThreadRuntime::create();
  if (!runtime) {
    std::fprintf(stderr, "cannot build the runtime: %s\n", runtime.error().display().c_str());
    return 1;
  }

  const std::string_view remote = argv[1];
  const std::string_view identity = argv[2];
  const std::string_view token = argv[3];
  auto seeded =
      runtime->block_on(kiln_credential::store_identity_token(remote, identity, token, {"example.com"}));
  if (!seeded) {
    std::fprintf(stderr, "Error: %s\n", seeded.error().debug().c_str());
    return 1;
  }
  std::fprintf(stderr, "seed_token: filed a token for %.*s under '%.*s'\n", static_cast<int>(identity.size()),
               identity.data(), static_cast<int>(remote.size()), remote.data());
  return 0;
}
