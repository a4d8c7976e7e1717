// POSIX half of aead.hpp: AES-256-GCM from OpenSSL's default provider. One
// cipher context per key holds the expanded key; each seal or open sets a new
// nonce on it and leaves the key in place.
//
// The cipher is called through the provider's own function table rather than
// through EVP. EVP's first fetch of a cipher builds a method for every cipher
// the provider offers and files each under all its names, which costs a
// short-lived command milliseconds; the table gives the one cipher at once.
// What runs is the same code either way, hardware AES included.

#include "aead.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include "wipe.hpp"

namespace kiln_credential {

namespace {

// The functions of the provider's AES-256-GCM that a key needs.
struct Cipher {
  void* provider_context = nullptr;
  OSSL_FUNC_cipher_newctx_fn* new_context = nullptr;
  OSSL_FUNC_cipher_freectx_fn* free_context = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encrypt_init = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decrypt_init = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_params = nullptr;

  [[nodiscard]] bool complete() const {
    return new_context != nullptr && free_context != nullptr && encrypt_init != nullptr &&
           decrypt_init != nullptr && update != nullptr && final != nullptr &&
           get_params != nullptr && set_params != nullptr;
  }
};

// True when `name` is one of the colon-separated `names`.
bool has_name(std::string_view names, std::string_view name) {
  while (!names.empty()) {
    const auto colon = names.find(':');
    if (names.substr(0, colon) == name) return true;
    if (colon == std::string_view::npos) break;
    names.remove_prefix(colon + 1);
  }
  return false;
}

Cipher find_cipher() {
  // The library starts without reading the system-wide configuration file
  // and without its tables of legacy cipher and digest names, which the store
  // has no use for; error texts are still loaded when an error is read.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                            nullptr);
  Cipher cipher;
  // Kept loaded for the life of the process. Loaded as a fallback would be,
  // so that other users of the library in the process see no change.
  OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(nullptr, "default", /*retain_fallbacks=*/1);
  if (provider == nullptr) return cipher;
  int no_cache = 0;
  const OSSL_ALGORITHM* algorithms =
      OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &no_cache);
  for (const OSSL_ALGORITHM* algorithm = algorithms;
       algorithm != nullptr && algorithm->algorithm_names != nullptr; ++algorithm) {
    if (!has_name(algorithm->algorithm_names, "AES-256-GCM")) continue;
    for (const OSSL_DISPATCH* entry = algorithm->implementation; entry->function_id != 0; ++entry) {
      switch (entry->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX: cipher.new_context = OSSL_FUNC_cipher_newctx(entry); break;
        case OSSL_FUNC_CIPHER_FREECTX: cipher.free_context = OSSL_FUNC_cipher_freectx(entry); break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
          cipher.encrypt_init = OSSL_FUNC_cipher_encrypt_init(entry);
          break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT:
          cipher.decrypt_init = OSSL_FUNC_cipher_decrypt_init(entry);
          break;
        case OSSL_FUNC_CIPHER_UPDATE: cipher.update = OSSL_FUNC_cipher_update(entry); break;
        case OSSL_FUNC_CIPHER_FINAL: cipher.final = OSSL_FUNC_cipher_final(entry); break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
          cipher.get_params = OSSL_FUNC_cipher_get_ctx_params(entry);
          break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
          cipher.set_params = OSSL_FUNC_cipher_set_ctx_params(entry);
          break;
        default: break;
      }
    }
    break;
  }
  if (algorithms != nullptr) OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, algorithms);
  cipher.provider_context = OSSL_PROVIDER_get0_provider_ctx(provider);
  return cipher;
}

// The cipher, found once; null when the library does not offer it whole.
const Cipher* aes_256_gcm() {
  static const Cipher cipher = find_cipher();
  return cipher.complete() ? &cipher : nullptr;
}

}  // namespace

struct AeadKey::State {
  const Cipher* cipher = nullptr;
  void* context = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Freeing the context wipes the key schedule in it.
  ~State() {
    if (context != nullptr) cipher->free_context(context);
  }
};

namespace {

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
bool update(const Cipher& cipher, void* context, std::span<const std::uint8_t> input,
            std::uint8_t* output) {
  if (input.empty()) return true;
  std::size_t written = 0;
  return cipher.update(context, output, &written, input.size(), input.data(), input.size()) == 1;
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
  // The cipher reads as many key bytes as it wants; the length is checked
  // here so that a short key is an error, not a read past its end.
  if (key_bytes.size() != kAeadKeyLength) {
    return std::unexpected(kiln_error_set::StringError(fmt::format(
        "AES-256-GCM needs a key of {} bytes, not {}", kAeadKeyLength, key_bytes.size())));
  }
  const Cipher* cipher = aes_256_gcm();
  if (cipher == nullptr) return std::unexpected(library_error("cannot find AES-256-GCM"));
  auto state = std::make_unique<State>();
  state->cipher = cipher;
  state->context = cipher->new_context(cipher->provider_context);
  if (state->context == nullptr)
    return std::unexpected(library_error("cannot make a cipher context"));
  if (cipher->encrypt_init(state->context, key_bytes.data(), key_bytes.size(), nullptr, 0,
                           nullptr) != 1) {
    return std::unexpected(library_error("cannot set up the AES-256-GCM key"));
  }
  return AeadKey(std::move(state));
}

std::expected<void, kiln_error_set::StringError> AeadKey::seal_in_place(
    const AeadNonce& nonce, std::span<const std::uint8_t> associated_data,
    std::span<std::uint8_t> in_out, std::span<std::uint8_t, kAeadTagLength> tag) {
  if (in_out.size() > kAeadMaxMessageLength) return std::unexpected(too_long(in_out.size()));
  const State& state = *state_;
  // No key: only the nonce changes, the key set up in `create` stays.
  if (state.cipher->encrypt_init(state.context, nullptr, 0, nonce.data(), nonce.size(), nullptr) !=
      1) {
    return std::unexpected(library_error("cannot set the nonce"));
  }
  if (!update(*state.cipher, state.context, associated_data, nullptr) || !update(*state.cipher, state.context, in_out, in_out.data())) {
    return std::unexpected(library_error("encryption failed"));
  }
  std::size_t final_length = 0;
  OSSL_PARAM tag_parameter[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
      OSSL_PARAM_construct_end()};
  if (state.cipher->final(state.context, in_out.data() + in_out.size(), &final_length, 0) != 1 ||
      state.cipher->get_params(state.context, tag_parameter) != 1) {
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
  const State& state = *state_;
  if (state.cipher->decrypt_init(state.context, nullptr, 0, nonce.data(), nonce.size(), nullptr) !=
      1) {
    wipe(in_out);
    return std::unexpected(library_error("cannot set the nonce"));
  }
  // The parameter wants a writable buffer although the cipher only reads it.
  std::array<std::uint8_t, kAeadTagLength> expected_tag{};
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  OSSL_PARAM tag_parameter[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, expected_tag.data(),
                                        expected_tag.size()),
      OSSL_PARAM_construct_end()};
  std::size_t final_length = 0;
  const bool opened =
      update(*state.cipher, state.context, associated_data, nullptr) && update(*state.cipher, state.context, in_out, in_out.data()) &&
      state.cipher->set_params(state.context, tag_parameter) == 1 &&
      state.cipher->final(state.context, in_out.data() + in_out.size(), &final_length, 0) == 1;
  if (!opened) {
    wipe(in_out);
    return std::unexpected(library_error("authentication failed"));
  }
  return {};
}

}  // namespace kiln_credential
