#pragma once
// The key and the counter value one seal uses, as the key phase of a seed
// hands them over (the key phase itself is private to the store).

#include <cstdint>
#include <vector>

namespace kiln_credential {

// A copy of the key and the counter value reserved for one seal. The key
// bytes are wiped when it is destroyed.
struct SealingKey {
  std::vector<std::uint8_t> key;
  std::uint32_t counter = 0;

  SealingKey() = default;
  SealingKey(SealingKey&&) noexcept = default;
  SealingKey& operator=(SealingKey&&) noexcept = default;
  ~SealingKey();
};

}  // namespace kiln_credential
