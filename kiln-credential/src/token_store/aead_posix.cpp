// POSIX half of aead.hpp: AES-256-GCM through OpenSSL's EVP interface. One
// cipher context per key holds the expanded key; each seal or open sets a new
// nonce on it and leaves the key in place.

#include "aead.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "wipe.hpp"

namespace kiln_credential {

struct AeadKey::State {
  EVP_CIPHER_CTX* context = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Freeing the context wipes the key schedule in it.
  ~State() { EVP_CIPHER_CTX_free(context); }
};

namespace {

// EVP takes lengths as int; longer messages go through in pieces.
constexpr std::size_t kMaxUpdateLength = std::size_t{1} << 30;

// `what`, then OpenSSL's description of the oldest error it queued, if any.
// The queue is cleared so that a later failure does not report this one.
kiln_error_set::StringError library_error(std::string_view what) {
  std::string message(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  return kiln_error_set::StringError(std::move(message));
}

// Feeds `input` through the context, writing to `output` (which may be the
// same bytes: GCM works in place), or, with no output, as associated data.
bool update(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> input, std::uint8_t* output) {
  std::size_t done = 0;
  while (done < input.size()) {
    const std::size_t piece = std::min(input.size() - done, kMaxUpdateLength);
    int written = 0;
    if (EVP_CipherUpdate(context, output == nullptr ? nullptr : output + done, &written,
                         input.data() + done, static_cast<int>(piece)) != 1) {
      return false;
    }
    done += piece;
  }
  return true;
}

// The library's own start-up, left to itself, reads the system-wide
// configuration file and fills tables with the name of every legacy cipher
// and digest, which costs a short-lived command more than everything else it
// does. The store needs one cipher from the default provider: the library
// starts without those extras and fetches that cipher once, by name. Errors
// keep their texts, so a failure reads as before.
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* const cipher = [] {
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                  OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                              nullptr);
    // Kept for the life of the process, like the library's own tables.
    return static_cast<const EVP_CIPHER*>(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  }();
  return cipher;
}

kiln_error_set::StringError too_long(std::size_t length) {
  return kiln_error_set::StringError(
      fmt::format("a message of {} bytes is longer than AES-GCM allows", length));
}

}  // namespace

AeadKey::AeadKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
AeadKey::AeadKey(AeadKey&& other) noexcept = default;
AeadKey& AeadKey::operator=(AeadKey&& other) noexcept = default;
AeadKey::~AeadKey() = default;

std::expected<AeadKey, kiln_error_set::StringError> AeadKey::create(
    std::span<const std::uint8_t> key_bytes) {
  // EVP reads as many key bytes as the cipher wants without knowing how many
  // it was given, so the length is ours to check.
  if (key_bytes.size() != kAeadKeyLength) {
    return std::unexpected(kiln_error_set::StringError(fmt::format(
        "AES-256-GCM needs a key of {} bytes, not {}", kAeadKeyLength, key_bytes.size())));
  }
  const EVP_CIPHER* cipher = aes_256_gcm();
  if (cipher == nullptr) return std::unexpected(library_error("cannot find AES-256-GCM"));
  auto state = std::make_unique<State>();
  state->context = EVP_CIPHER_CTX_new();
  if (state->context == nullptr)
    return std::unexpected(library_error("cannot make a cipher context"));
  if (EVP_EncryptInit_ex(state->context, cipher, nullptr, key_bytes.data(), nullptr) !=
      1) {
    return std::unexpected(library_error("cannot set up the AES-256-GCM key"));
  }
  return AeadKey(std::move(state));
}

std::expected<void, kiln_error_set::StringError> AeadKey::seal_in_place(
    const AeadNonce& nonce, std::span<const std::uint8_t> associated_data,
    std::span<std::uint8_t> in_out, std::span<std::uint8_t, kAeadTagLength> tag) {
  if (in_out.size() > kAeadMaxMessageLength) return std::unexpected(too_long(in_out.size()));
  EVP_CIPHER_CTX* context = state_->context;
  // No cipher and no key: only the nonce changes, the key set up in `create` stays.
  if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return std::unexpected(library_error("cannot set the nonce"));
  }
  if (!update(context, associated_data, nullptr) || !update(context, in_out, in_out.data())) {
    return std::unexpected(library_error("encryption failed"));
  }
  int final_length = 0;
  if (EVP_EncryptFinal_ex(context, in_out.data() + in_out.size(), &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1) {
    return std::unexpected(library_error("encryption failed"));
  }
  return {};
}

std::expected<void, kiln_error_set::StringError> AeadKey::open_in_place(
    const AeadNonce& nonce, std::span<const std::uint8_t> associated_data,
    std::span<std::uint8_t> in_out, std::span<const std::uint8_t, kAeadTagLength> tag) {
  if (in_out.size() > kAeadMaxMessageLength) {
    wipe(in_out);
    return std::unexpected(too_long(in_out.size()));
  }
  EVP_CIPHER_CTX* context = state_->context;
  if (EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    wipe(in_out);
    return std::unexpected(library_error("cannot set the nonce"));
  }
  // EVP wants a writable tag buffer although it only reads it.
  std::array<std::uint8_t, kAeadTagLength> expected_tag{};
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  int final_length = 0;
  const bool opened =
      update(context, associated_data, nullptr) && update(context, in_out, in_out.data()) &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected_tag.size()),
                          expected_tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context, in_out.data() + in_out.size(), &final_length) == 1;
  if (!opened) {
    wipe(in_out);
    return std::unexpected(library_error("authentication failed"));
  }
  return {};
}

}  // namespace kiln_credential
