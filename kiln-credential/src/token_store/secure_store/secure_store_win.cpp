// Windows half of secure_store.hpp: Windows Credential Manager. An entry is
// one generic credential named by its target; the service takes no part in
// it, and the user goes into the credential's user name. The secret is the
// credential's blob, byte for byte. Credentials are kept with the user's
// roaming profile (enterprise persistence).
//
// A failed call is classified by its last error: ERROR_NOT_FOUND is a
// missing entry, ERROR_NO_SUCH_LOGON_SESSION (no credential store for this
// logon, as for a service running without a loaded profile) means the store
// cannot be reached, and anything else is a failure of the store.

#include "kiln_credential/secure_store.hpp"

#include <windows.h>
#include <wincred.h>

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kiln_base/wide_text_win.hpp"
#include "kiln_credential/wipe.hpp"
#include "kiln_error_set/pass_up.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

// Limits of the credential's fields, in UTF-16 code units.
constexpr std::uint32_t kMaxTargetLength = CRED_MAX_GENERIC_TARGET_NAME_LENGTH;  // 32767
constexpr std::uint32_t kMaxUserLength = CRED_MAX_USERNAME_LENGTH;               // 513

// Nothing reads it; it tells a person browsing the Credential Manager what
// wrote the credential.
constexpr wchar_t kComment[] = L"kiln credential store client, version 1";

// The name of a Win32 error as the store reports it.
std::string windows_error_text(DWORD code) {
  switch (code) {
    case ERROR_INVALID_PARAMETER: return "Windows ERROR_INVALID_PARAMETER";
    case ERROR_INVALID_FLAGS: return "Windows ERROR_INVALID_FLAGS";
    case ERROR_NOT_FOUND: return "Windows ERROR_NOT_FOUND";
    case ERROR_NO_SUCH_LOGON_SESSION: return "Windows ERROR_NO_SUCH_LOGON_SESSION";
    case ERROR_BAD_USERNAME: return "Windows ERROR_BAD_USERNAME";
    default: return fmt::format("Windows error code {}", code);
  }
}

SecureStoreError classify(DWORD code) {
  if (code == ERROR_NOT_FOUND) return SecureStoreError::no_entry();
  if (code == ERROR_NO_SUCH_LOGON_SESSION) {
    return SecureStoreError::no_storage_access(windows_error_text(code));
  }
  return SecureStoreError::platform_failure(windows_error_text(code));
}

class CredentialEntry final : public SecureStoreEntry {
 public:
  CredentialEntry(std::wstring target, std::wstring user)
      : target_(std::move(target)), user_(std::move(user)) {}

  // Credential Manager is a local call that answers at once; it needs no
  // deadline.
 private:
  std::expected<std::vector<std::uint8_t>, SecureStoreError> read(SecureStoreDeadline /*deadline*/) override {
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      return std::unexpected(classify(::GetLastError()));
    }
    const auto* blob = credential->CredentialBlob;
    std::vector<std::uint8_t> secret(blob, blob + credential->CredentialBlobSize);
    // The system's copy goes back wiped.
    if (credential->CredentialBlobSize != 0) {
      wipe(std::span<std::uint8_t>(credential->CredentialBlob, credential->CredentialBlobSize));
    }
    ::CredFree(credential);
    return secret;
  }

  std::expected<void, SecureStoreError> write(std::span<const std::uint8_t> secret,
                                              SecureStoreDeadline /*deadline*/) override {
    if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
      return std::unexpected(SecureStoreError::platform_failure(windows_error_text(ERROR_INVALID_PARAMETER)));
    }
    wchar_t empty_alias[] = L"";
    CREDENTIALW credential{};
    credential.Flags = 0;
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target_.data();
    credential.Comment = const_cast<wchar_t*>(kComment);
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    // CredWriteW only reads the blob.
    credential.CredentialBlob = const_cast<LPBYTE>(secret.data());
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.AttributeCount = 0;
    credential.Attributes = nullptr;
    credential.TargetAlias = empty_alias;
    credential.UserName = user_.data();
    if (!::CredWriteW(&credential, 0)) return std::unexpected(classify(::GetLastError()));
    return {};
  }

  std::wstring target_;
  std::wstring user_;
};

// The attribute as UTF-16, or the reason it cannot be one.
std::expected<std::wstring, SecureStoreError> checked_attribute(std::string_view name,
                                                                std::string_view value) {
  auto wide = kiln_base::wide_from_utf8(value);
  if (!wide)
    return std::unexpected(SecureStoreError::attribute_invalid(std::string(name), "not valid UTF-8"));
  // The credential's fields end at the first zero character.
  if (wide->find(L'\0') != std::wstring::npos) {
    return std::unexpected(
        SecureStoreError::attribute_invalid(std::string(name), "contains a NUL character"));
  }
  return std::move(*wide);
}

class CredentialManagerClient final : public SecureStoreClient {
 public:
  std::expected<std::unique_ptr<SecureStoreEntry>, SecureStoreError> create_entry(
      std::string_view target, std::string_view service, std::string_view user) override {
    if (target.empty()) return std::unexpected(SecureStoreError::attribute_invalid("target", "empty"));
    auto wide_target = checked_attribute("target", target);
    if (!wide_target) return pass_up(wide_target);
    // The service names nothing in the credential, but is held to the same
    // rules as on other platforms.
    if (auto wide_service = checked_attribute("service", service); !wide_service) {
      return pass_up(wide_service);
    }
    auto wide_user = checked_attribute("user", user);
    if (!wide_user) return pass_up(wide_user);
    if (wide_target->size() > kMaxTargetLength) {
      return std::unexpected(SecureStoreError::attribute_too_long("target", kMaxTargetLength));
    }
    if (wide_user->size() > kMaxUserLength) {
      return std::unexpected(SecureStoreError::attribute_too_long("user", kMaxUserLength));
    }
    return std::make_unique<CredentialEntry>(std::move(*wide_target), std::move(*wide_user));
  }
};

}  // namespace

SecureStoreClient& platform_secure_store_client() {
  static auto* const client = new CredentialManagerClient();
  return *client;
}

}  // namespace kiln_credential
