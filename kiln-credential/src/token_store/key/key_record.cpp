// The encryption key record: its stored form, a new record, and the check
// that a stored record is one this store will use.

#include "kiln_credential/key_record.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kiln_credential/sealing.hpp"
#include "kiln_credential/wipe.hpp"
#include "common/counter_bytes.hpp"
#include "common/store_log.hpp"
#include "key/key_homes.hpp"
#include "key/random_bytes.hpp"

namespace kiln_credential {
namespace {

// Converts a key record between memory and its stored bytes, the counter first and the key
// directly after it, and makes new records. Decoding has two levels: decode_key_record asks only
// for some key bytes after the counter, while decode_usable_record first demands this exact length
// and names the home in its error. New records get a random key of the same length, so they pass
// that stricter check once encoded.
constexpr std::size_t kRecordLength = kCounterBytes + kSealingKeyLength;

}  // namespace

std::vector<std::uint8_t> encode_key_record(const KeyRecord& record) {
  // The buffer gets its full size first, since both writes below fill existing elements; a 32-byte
  // key would give 36 bytes, with the key from index 4.
  std::vector<std::uint8_t> bytes(kCounterBytes + record.key.size());
  write_counter(std::span(bytes).first<kCounterBytes>(), record.counter);
  std::copy(record.key.begin(), record.key.end(), bytes.begin() + kCounterBytes);
  return bytes;
}

std::expected<KeyRecord, TokenStoreError> decode_key_record(std::span<const std::uint8_t> bytes) {
  // A counter with no key byte after it is refused too, hence <= rather than <.
  if (bytes.size() <= kCounterBytes) {
    return std::unexpected(
        TokenStoreError::from_message("Failed to decrypt user token").with_code(StoreErrorCode::kKeyRefused));
  }
  const std::uint32_t counter = read_counter(bytes.first<kCounterBytes>());
  return KeyRecord(counter, bytes.subspan(kCounterBytes));
}

std::expected<KeyRecord, TokenStoreError> decode_usable_record(std::span<const std::uint8_t> bytes,
                                                               KeyHome home) {
  // A truncated or overlong key would pass decode_key_record, so the exact length is checked here.
  if (bytes.size() != kRecordLength) {
    auto message = fmt::format(
        "The encryption key record in {} is damaged: it holds {} bytes where a record holds {} (a "
        "4-byte counter and a {}-byte key). It is left as it is; restore it from a copy, or move "
        "it away only if tokens.toml holds no token sealed under it",
        describe_home(home), bytes.size(), kRecordLength, kSealingKeyLength);
    return std::unexpected(log_and_fail(message, StoreErrorCode::kKeyRefused));
  }
  return decode_key_record(bytes);
}

std::expected<KeyRecord, TokenStoreError> generate_key_record() {
  SecretBuffer key(kSealingKeyLength);
  if (auto filled = fill_random(key.bytes()); !filled) {
    return std::unexpected(
        TokenStoreError::wrap(std::move(filled.error()), "Failed to generate encryption key"));
  }
  store_log(kLevelNotice, "Generated new encryption key");
  return KeyRecord(1, std::move(key));
}

}  // namespace kiln_credential
