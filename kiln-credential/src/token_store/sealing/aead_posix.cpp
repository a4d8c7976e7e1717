// POSIX half of aead.hpp: AES-256-GCM from Nettle, the system's low-level
// crypto library, linked as a shared library so that a security update of
// the system's copy reaches the store without a rebuild.
//
// One Nettle GCM context per key holds the expanded key schedule and the
// hash subkey's tables; each seal or open sets a new nonce on it, which also
// restarts the authentication, and leaves the key in place. Nettle has no
// state of its own and allocates nothing, so a key costs only its context,
// and Nettle picks hardware AES and carry-less multiplication at load time
// where the processor has them.

#include "sealing/aead.hpp"

#include <fmt/format.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>

#include "kiln_credential/wipe.hpp"

namespace kiln_credential {

static_assert(GCM_IV_SIZE == kAeadNonceLength);
static_assert(GCM_DIGEST_SIZE == kAeadTagLength);
static_assert(AES256_KEY_SIZE == kSealingKeyLength);

struct AeadKey::State {
  gcm_aes256_ctx context{};

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Nettle leaves clearing its contexts to the caller; the context holds
  // the round keys and the hash subkey, both as secret as the key itself.
  ~State() { wipe(std::as_writable_bytes(std::span(&context, 1))); }
};

namespace {

kiln_error_set::StringError too_long(std::size_t length) {
  return kiln_error_set::StringError(
      fmt::format("a message of {} bytes is longer than AES-GCM allows", length));
}

// Sets the nonce and feeds the associated data: the steps seal and open
// share before the message itself.
void start_message(gcm_aes256_ctx& context, const AeadNonce& nonce,
                   std::span<const std::uint8_t> associated_data) {
  gcm_aes256_set_iv(&context, nonce.size(), nonce.data());
  if (!associated_data.empty()) {
    gcm_aes256_update(&context, associated_data.size(), associated_data.data());
  }
}

}  // namespace

void AeadKey::StateDelete::operator()(State* state) const noexcept { delete state; }

std::expected<AeadKey, kiln_error_set::StringError> AeadKey::set_up(std::span<const std::uint8_t> key_bytes) {
  StatePtr state(new State());
  gcm_aes256_set_key(&state->context, key_bytes.data());
  return AeadKey(std::move(state));
}

std::expected<void, kiln_error_set::StringError> AeadKey::seal_in_place(
    const AeadNonce& nonce, std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> in_out,
    std::span<std::uint8_t, kAeadTagLength> tag) {
  if (in_out.size() > kAeadMaxMessageLength) return std::unexpected(too_long(in_out.size()));
  gcm_aes256_ctx& context = state_->context;
  start_message(context, nonce, associated_data);
  // Nettle's counter mode allows the output to be the input itself.
  gcm_aes256_encrypt(&context, in_out.size(), in_out.data(), in_out.data());
  gcm_aes256_digest(&context, tag.size(), tag.data());
  return {};
}

std::expected<void, kiln_error_set::StringError> AeadKey::open_in_place(
    const AeadNonce& nonce, std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> in_out,
    std::span<const std::uint8_t, kAeadTagLength> tag) {
  if (in_out.size() > kAeadMaxMessageLength) {
    wipe(in_out);
    return std::unexpected(too_long(in_out.size()));
  }
  gcm_aes256_ctx& context = state_->context;
  start_message(context, nonce, associated_data);
  gcm_aes256_decrypt(&context, in_out.size(), in_out.data(), in_out.data());
  std::array<std::uint8_t, kAeadTagLength> computed_tag{};
  gcm_aes256_digest(&context, computed_tag.size(), computed_tag.data());
  // Compared in constant time, so that how long a refusal takes says
  // nothing about how many tag bytes were right.
  const bool authentic = memeql_sec(computed_tag.data(), tag.data(), tag.size()) != 0;
  wipe(computed_tag);
  if (!authentic) {
    wipe(in_out);
    return std::unexpected(kiln_error_set::StringError("authentication failed"));
  }
  return {};
}

}  // namespace kiln_credential
