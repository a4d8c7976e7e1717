#pragma once
// The store's encryption key record: the key with its nonce counter, its
// stored form, and making a new one. Where records are kept is in
// key_store.hpp; reserving a counter value for one seal in sealing_key.hpp.
//
// Stored form, identical in both homes: the counter as 4 bytes little-endian,
// then the key bytes (kSealingKeyLength, 32, for every key made here),
// nothing else.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "kiln_credential/store_error.hpp"
#include "kiln_credential/wipe.hpp"

namespace kiln_credential {

// The key with the counter value the next seal under it may use. A secret:
// move-only, and the key bytes are wiped when the record is destroyed.
struct KeyRecord {
  std::uint32_t counter = 0;
  SecretBuffer key;

  KeyRecord() = default;
  KeyRecord(std::uint32_t counter_value, SecretBuffer&& key_bytes)
      : counter(counter_value), key(std::move(key_bytes)) {}
  // A record with a copy of `key_bytes`.
  KeyRecord(std::uint32_t counter_value, std::span<const std::uint8_t> key_bytes)
      : counter(counter_value), key(SecretBuffer::copy_of(key_bytes)) {}
};

// The stored form of `record`.
[[nodiscard]] std::vector<std::uint8_t> encode_key_record(const KeyRecord& record);

// Reads a stored form. Fewer than 5 bytes is not a record ("Failed to
// decrypt user token"); otherwise every byte after the counter is the key,
// whatever their number.
[[nodiscard]] std::expected<KeyRecord, TokenStoreError> decode_key_record(
    std::span<const std::uint8_t> bytes);

// A new record: 32 random bytes and counter 1.
[[nodiscard]] std::expected<KeyRecord, TokenStoreError> generate_key_record();

}  // namespace kiln_credential
