// Sealing a token for the token map file, opening one again, and reading a
// sealed text's counter and probing it under a key (sealed_token.hpp): the
// byte layout around the AEAD of aead.hpp and the Base64 of base64.hpp.

#include "kiln_credential/sealing.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kiln_credential/base64.hpp"
#include "kiln_credential/wipe.hpp"
#include "common/counter_bytes.hpp"
#include "common/store_log.hpp"
#include "sealing/aead.hpp"
#include "sealing/sealed_token.hpp"

namespace kiln_credential {
namespace {

constexpr std::string_view kKeyContext = "Failed to create unbound key";
constexpr std::string_view kEncryptContext = "Failed to encrypt user token";
constexpr std::string_view kDecodeContext = "Failed to decode sealed token";
constexpr std::string_view kOpenContext = "Failed to open user token";

// The prefix is the counter in its stored form (counter_bytes.hpp).
constexpr std::size_t kPrefixLength = kCounterBytes;
constexpr std::size_t kZeroPaddingLength = 16;
static_assert(kSealedOverhead == kPrefixLength + kZeroPaddingLength + kAeadTagLength);

// The nonce for counter c: 8 zero bytes, then c big-endian. The prefix holds
// the same c little-endian; both orders are part of the stored format.
AeadNonce nonce_for(std::uint32_t counter) {
  AeadNonce nonce{};
  nonce[8] = static_cast<std::uint8_t>(counter >> 24);
  nonce[9] = static_cast<std::uint8_t>(counter >> 16);
  nonce[10] = static_cast<std::uint8_t>(counter >> 8);
  nonce[11] = static_cast<std::uint8_t>(counter);
  return nonce;
}

// Logs the failure of one stage at level 4 and makes its traced error.
TokenStoreError stage_failure(kiln_error_set::StringError cause, std::string_view context,
                              std::source_location where = std::source_location::current()) {
  return log_and_wrap(kLevelFailure, std::move(cause), context, where);
}

}  // namespace

std::expected<std::string, TokenStoreError> seal_user_token(std::span<const std::uint8_t> key,
                                                            std::uint32_t counter, std::string_view token) {
  auto aead_key = AeadKey::create(key);
  if (!aead_key) return std::unexpected(stage_failure(std::move(aead_key.error()), kKeyContext));

  // One buffer holds the whole sealed form: the prefix, then the token and its
  // 16 zero bytes, which are encrypted where they lie, then the tag. The only
  // plaintext copy of the token is in it, and it is wiped when it goes.
  SecretBuffer sealed(kSealedOverhead + token.size());
  const auto bytes = sealed.bytes();
  write_counter(bytes.first<kPrefixLength>(), counter);
  std::copy(token.begin(), token.end(), bytes.begin() + kPrefixLength);
  const auto message = bytes.subspan(kPrefixLength, token.size() + kZeroPaddingLength);
  const auto tag = bytes.last<kAeadTagLength>();

  if (auto sealed_ok = aead_key->seal_in_place(nonce_for(counter), {}, message, tag); !sealed_ok) {
    return std::unexpected(stage_failure(std::move(sealed_ok.error()), kEncryptContext));
  }
  return encode_base64(bytes);
}

std::expected<OpenedToken, TokenStoreError> open_user_token(std::span<const std::uint8_t> key,
                                                            std::string_view sealed_text) {
  auto aead_key = AeadKey::create(key);
  if (!aead_key) return std::unexpected(stage_failure(std::move(aead_key.error()), kKeyContext));

  auto decoded = decode_base64(sealed_text);
  if (!decoded) return std::unexpected(stage_failure(std::move(decoded.error()), kDecodeContext));
  std::vector<std::uint8_t>& bytes = *decoded;
  if (bytes.size() < kSealedOverhead) {
    return std::unexpected(stage_failure(
        kiln_error_set::StringError(fmt::format(
            "{} bytes are too few for a sealed token, which has at least {}", bytes.size(), kSealedOverhead)),
        kDecodeContext));
  }

  const std::span<std::uint8_t> all(bytes);
  const std::uint32_t counter = read_counter(all.first<kPrefixLength>());
  const auto message = all.subspan(kPrefixLength, all.size() - kSealedOverhead + kZeroPaddingLength);
  const auto tag = std::span<const std::uint8_t>(all).last<kAeadTagLength>();
  if (auto opened = aead_key->open_in_place(nonce_for(counter), {}, message, tag); !opened) {
    return std::unexpected(stage_failure(std::move(opened.error()), kOpenContext));
  }

  OpenedToken result{counter, SecretBuffer::copy_of(message)};
  wipe(message);
  return result;
}

std::optional<std::uint32_t> sealed_token_counter(std::string_view sealed_text) {
  // Eight characters are six bytes: the four of the prefix and two more.
  std::array<std::uint8_t, 6> head{};
  if (!decode_base64_prefix(sealed_text, head)) return std::nullopt;
  return read_counter(std::span<const std::uint8_t>(head).first<kPrefixLength>());
}

bool looks_sealed(std::string_view sealed_text) {
  auto decoded = decode_base64(sealed_text);
  return decoded && decoded->size() >= kSealedOverhead;
}

std::expected<SealedTokenProbe, TokenStoreError> SealedTokenProbe::create(std::span<const std::uint8_t> key) {
  auto aead_key = AeadKey::create(key);
  if (!aead_key) return std::unexpected(stage_failure(std::move(aead_key.error()), kKeyContext));
  return SealedTokenProbe(std::move(*aead_key));
}

std::optional<std::uint32_t> SealedTokenProbe::opens(std::string_view sealed_text) {
  auto decoded = decode_base64(sealed_text);
  if (!decoded || decoded->size() < kSealedOverhead) return std::nullopt;
  const std::span<std::uint8_t> all(*decoded);
  const std::uint32_t counter = read_counter(all.first<kPrefixLength>());
  const auto message = all.subspan(kPrefixLength, all.size() - kSealedOverhead + kZeroPaddingLength);
  const auto tag = std::span<const std::uint8_t>(all).last<kAeadTagLength>();
  const bool opened = key_.open_in_place(nonce_for(counter), {}, message, tag).has_value();
  wipe(message);
  if (!opened) return std::nullopt;
  return counter;
}

}  // namespace kiln_credential
