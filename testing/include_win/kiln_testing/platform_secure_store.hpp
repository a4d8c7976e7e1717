#pragma once
// The platform's secure store as the tests reach it on Windows: Credential
// Manager of the user running the tests (under Wine, a throw-away profile).
// POSIX has the same names for the Secret Service (include_posix/kiln_testing/).

// winsock2.h goes ahead of windows.h, as Asio (which the store's headers bring
// in) requires of every file that includes both.
#include <winsock2.h>
#include <windows.h>
#include <wincred.h>

#include <string>
#include <string_view>

#include "kiln_base/wide_text_win.hpp"

namespace kiln_testing {

// The store's name in test names.
inline constexpr std::string_view kPlatformSecureStoreName = "CredentialManager";

// Empty when the tests may use the platform's store; otherwise why not.
inline std::string platform_secure_store_unavailable() { return ""; }

// Removes the credential stored under `target`; nothing when there is none.
// A credential is named by its target alone.
inline void remove_platform_secret(std::string_view target, std::string_view /*service*/) {
  const auto wide = kiln_base::wide_from_utf8(target);
  if (!wide) return;
  ::CredDeleteW(wide->c_str(), CRED_TYPE_GENERIC, 0);
}

}  // namespace kiln_testing
