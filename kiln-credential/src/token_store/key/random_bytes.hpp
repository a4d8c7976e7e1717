#pragma once
// The operating system's random source, for new encryption keys.
// random_bytes_posix.cpp and random_bytes_win.cpp implement it.

#include <cstdint>
#include <expected>
#include <span>

#include "kiln_error_set/io_error.hpp"

namespace kiln_credential {

// Fills `out` with cryptographically secure random bytes. On Linux:
// getrandom(), falling back to /dev/urandom where the call is missing; on
// Windows: BCryptGenRandom with the system-preferred generator, falling back
// to SystemFunction036. Blocking only while the system's pool is not yet
// seeded after boot.
[[nodiscard]] std::expected<void, kiln_error_set::IoError> fill_random(std::span<std::uint8_t> out);

}  // namespace kiln_credential
