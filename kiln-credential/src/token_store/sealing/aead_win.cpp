// Windows half of aead.hpp: AES-256-GCM through CNG, the system's own
// cryptography (bcrypt.dll). Each key opens the AES provider in GCM chaining
// mode and keeps a key object made from the key bytes; CNG holds the
// expanded key in memory it allocates itself and wipes it when the key
// object is destroyed.
//
// CNG takes a 32-bit length per call, so a message of 4 GiB or more is
// refused here; tokens are a few hundred bytes.

#include "sealing/aead.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "kiln_credential/wipe.hpp"

namespace kiln_credential {

struct AeadKey::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (key != nullptr) ::BCryptDestroyKey(key);
    if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

namespace {

// STATUS_AUTH_TAG_MISMATCH, which ntstatus.h would bring along with
// definitions that clash with windows.h.
constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002);

bool succeeded(NTSTATUS status) { return status >= 0; }

kiln_error_set::StringError library_error(std::string_view what, NTSTATUS status) {
  return kiln_error_set::StringError(
      fmt::format("{}: CNG status 0x{:08X}", what, static_cast<std::uint32_t>(status)));
}

kiln_error_set::StringError too_long(std::size_t length) {
  return kiln_error_set::StringError(
      fmt::format("a message of {} bytes is longer than AES-GCM allows in one call to CNG", length));
}

// CNG wants a pointer even for an empty buffer.
PUCHAR buffer_of(std::span<std::uint8_t> bytes) {
  static std::uint8_t empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

// The nonce, the associated data and the tag for one call. CNG only reads
// the nonce and the associated data, but its structure has no const.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO cipher_info(const AeadNonce& nonce,
                                                  std::span<const std::uint8_t> associated_data,
                                                  std::uint8_t* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = associated_data.empty() ? nullptr : const_cast<PUCHAR>(associated_data.data());
  info.cbAuthData = static_cast<ULONG>(associated_data.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kAeadTagLength);
  return info;
}

bool fits_one_call(std::size_t length) { return length <= std::numeric_limits<ULONG>::max(); }

}  // namespace

void AeadKey::StateDelete::operator()(State* state) const noexcept { delete state; }

std::expected<AeadKey, kiln_error_set::StringError> AeadKey::set_up(std::span<const std::uint8_t> key_bytes) {
  StatePtr state(new State());
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0);
  if (!succeeded(status)) return std::unexpected(library_error("cannot open the AES provider", status));
  status = ::BCryptSetProperty(state->algorithm, BCRYPT_CHAINING_MODE,
                               reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                               sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
  if (!succeeded(status)) return std::unexpected(library_error("cannot select GCM", status));
  // No key object buffer: CNG allocates and wipes its own.
  status = ::BCryptGenerateSymmetricKey(state->algorithm, &state->key, nullptr, 0,
                                        const_cast<PUCHAR>(key_bytes.data()),
                                        static_cast<ULONG>(key_bytes.size()), 0);
  if (!succeeded(status)) {
    state->key = nullptr;
    return std::unexpected(library_error("cannot set up the AES-256-GCM key", status));
  }
  return AeadKey(std::move(state));
}

std::expected<void, kiln_error_set::StringError> AeadKey::seal_in_place(
    const AeadNonce& nonce, std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> in_out,
    std::span<std::uint8_t, kAeadTagLength> tag) {
  if (in_out.size() > kAeadMaxMessageLength || !fits_one_call(in_out.size())) {
    return std::unexpected(too_long(in_out.size()));
  }
  if (!fits_one_call(associated_data.size())) return std::unexpected(too_long(associated_data.size()));
  auto info = cipher_info(nonce, associated_data, tag.data());
  ULONG written = 0;
  // GCM is a stream mode: the ciphertext overwrites the plaintext in place.
  const NTSTATUS status =
      ::BCryptEncrypt(state_->key, buffer_of(in_out), static_cast<ULONG>(in_out.size()), &info, nullptr, 0,
                      buffer_of(in_out), static_cast<ULONG>(in_out.size()), &written, 0);
  if (!succeeded(status) || written != in_out.size()) {
    return std::unexpected(library_error("encryption failed", status));
  }
  return {};
}

std::expected<void, kiln_error_set::StringError> AeadKey::open_in_place(
    const AeadNonce& nonce, std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> in_out,
    std::span<const std::uint8_t, kAeadTagLength> tag) {
  if (in_out.size() > kAeadMaxMessageLength || !fits_one_call(in_out.size()) ||
      !fits_one_call(associated_data.size())) {
    wipe(in_out);
    return std::unexpected(too_long(in_out.size()));
  }
  std::array<std::uint8_t, kAeadTagLength> expected_tag{};
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  auto info = cipher_info(nonce, associated_data, expected_tag.data());
  ULONG written = 0;
  const NTSTATUS status =
      ::BCryptDecrypt(state_->key, buffer_of(in_out), static_cast<ULONG>(in_out.size()), &info, nullptr, 0,
                      buffer_of(in_out), static_cast<ULONG>(in_out.size()), &written, 0);
  if (!succeeded(status) || written != in_out.size()) {
    // Whatever CNG left in the buffer is not authenticated.
    wipe(in_out);
    if (status == kAuthTagMismatch) {
      return std::unexpected(kiln_error_set::StringError("authentication failed"));
    }
    return std::unexpected(library_error("authentication failed", status));
  }
  return {};
}

}  // namespace kiln_credential
