#pragma once
// The key and the counter value one seal uses, as the key phase of a seed
// hands them over (the key phase itself is private to the store).

#include <cstdint>

#include "kiln_credential/wipe.hpp"

namespace kiln_credential {

// A copy of the key and the counter value reserved for one seal. The key
// bytes are wiped when it is destroyed.
struct SealingKey {
  SecretBuffer key;
  std::uint32_t counter = 0;
};

}  // namespace kiln_credential
