#pragma once
// The nonce counter's stored form, shared by the key record (key_record.cpp)
// and the sealed token's prefix (sealing.cpp): 4 bytes, little-endian. Both
// are part of the stored format that every kiln tool reads.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kiln_credential {

inline constexpr std::size_t kCounterBytes = 4;

inline void write_counter(std::span<std::uint8_t, kCounterBytes> out, std::uint32_t counter) {
  for (std::size_t i = 0; i < kCounterBytes; ++i) out[i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

[[nodiscard]] inline std::uint32_t read_counter(std::span<const std::uint8_t, kCounterBytes> bytes) {
  std::uint32_t counter = 0;
  for (std::size_t i = 0; i < kCounterBytes; ++i) counter |= std::uint32_t{bytes[i]} << (8 * i);
  return counter;
}

}  // namespace kiln_credential
