#pragma once
// AES-256-GCM with 12-byte nonces and 16-byte tags: the one authenticated
// cipher of the store, behind a small interface so that each platform can use
// its own library. aead_posix.cpp implements it with Nettle,
// aead_win.cpp with CNG, and aead.cpp holds what they share. sealing.cpp is
// its only user in the store.
//
//   auto key = AeadKey::create(key_bytes);            // 32 bytes
//   key->seal_in_place(nonce, {}, message, tag);      // message now ciphertext
//   key->open_in_place(nonce, {}, message, tag);      // and plaintext again
//
// The library picks hardware AES and carry-less multiplication where the
// processor has them; the output does not depend on that choice.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>

#include "kiln_credential/sealing.hpp"
#include "kiln_error_set/error.hpp"

namespace kiln_credential {

// The key is the sealing key, kSealingKeyLength (32) bytes: AES-256.
inline constexpr std::size_t kAeadNonceLength = 12;
inline constexpr std::size_t kAeadTagLength = 16;

// The longest message GCM may encrypt under one nonce: 2^39 - 256 bits.
inline constexpr std::uint64_t kAeadMaxMessageLength = (std::uint64_t{1} << 36) - 32;

using AeadNonce = std::array<std::uint8_t, kAeadNonceLength>;

// An AES-256-GCM key set up in the library, with its expanded key schedule
// held in the library's key context, which is wiped when the key is
// destroyed. The key bytes it was made from are not kept. Move-only; one
// thread at a time.
class AeadKey {
 public:
  // Sets up a key from `key_bytes`. Fails, with a description that never
  // contains the bytes, when they are not exactly 32 bytes long or when the
  // library cannot set up a key.
  [[nodiscard]] static std::expected<AeadKey, kiln_error_set::StringError> create(
      std::span<const std::uint8_t> key_bytes);

  AeadKey(AeadKey&& other) noexcept = default;
  AeadKey& operator=(AeadKey&& other) noexcept = default;
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;
  ~AeadKey() = default;

  // Encrypts `in_out` in place under `nonce`, authenticating
  // `associated_data` with it, and writes the tag to `tag`. Fails when the
  // library refuses, for one when the message is longer than
  // `kAeadMaxMessageLength`; `in_out` may then hold part plaintext, part
  // ciphertext, so a caller holding a secret there wipes it.
  [[nodiscard]] std::expected<void, kiln_error_set::StringError> seal_in_place(
      const AeadNonce& nonce, std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> in_out,
      std::span<std::uint8_t, kAeadTagLength> tag);

  // Decrypts `in_out` in place under `nonce` and checks `tag` over it and
  // `associated_data`. Fails when the tag does not match (a changed byte, a
  // wrong key or nonce) or the library refuses; `in_out` is then zeroed, so
  // unauthenticated plaintext never reaches the caller.
  [[nodiscard]] std::expected<void, kiln_error_set::StringError> open_in_place(
      const AeadNonce& nonce, std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> in_out,
      std::span<const std::uint8_t, kAeadTagLength> tag);

 private:
  struct State;  // the platform library's key object
  // Destroys a `State` where its type is complete: in the platform's file.
  struct StateDelete {
    void operator()(State* state) const noexcept;
  };
  using StatePtr = std::unique_ptr<State, StateDelete>;

  explicit AeadKey(StatePtr state) noexcept : state_(std::move(state)) {}

  // The platform's part of `create`. REQUIRES: `key_bytes` holds
  // kSealingKeyLength bytes.
  [[nodiscard]] static std::expected<AeadKey, kiln_error_set::StringError> set_up(
      std::span<const std::uint8_t> key_bytes);

  StatePtr state_;
};

}  // namespace kiln_credential
