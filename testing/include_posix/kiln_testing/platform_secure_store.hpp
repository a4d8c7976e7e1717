#pragma once
// The platform's secure store as the tests reach it on POSIX: the Secret
// Service of the private session that scripts/with-keyring.sh starts (it
// sets KILN_TEST_SECRET_SERVICE=1), never the user's own. Windows has the
// same names for Credential Manager (include_win/kiln_testing/).

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kiln_base/environment.hpp"
#include "kiln_testing/child_process.hpp"

namespace kiln_testing {

// The store's name in test names.
inline constexpr std::string_view kPlatformSecureStoreName = "SecretService";

// Empty when the tests may use the platform's store; otherwise why not.
inline std::string platform_secure_store_unavailable() {
  if (kiln_base::read_env("KILN_TEST_SECRET_SERVICE") == "1") return "";
  return "needs a private Secret Service; run under scripts/with-keyring.sh (KILN_TEST_SECRET_SERVICE=1)";
}

// Removes every secret stored under `target` and `service`, whatever its
// user; nothing when there is none.
inline void remove_platform_secret(std::string_view target, std::string_view service) {
  run_process(
      {.argv = {"secret-tool", "clear", "target", std::string(target), "service", std::string(service)},
       .out = Output::kDiscard,
       .err = Output::kDiscard},
      std::chrono::seconds(20));
}

}  // namespace kiln_testing
