// Windows half of random_bytes.hpp: CNG's system-preferred generator, and
// where that fails, the older RtlGenRandom (exported by advapi32 as
// SystemFunction036), which draws from the same system source.

#include "key/random_bytes.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

// Declared by ntsecapi.h only under a name that is a macro; declared here
// under its exported name.
extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);

namespace kiln_credential {
namespace {

// Both calls take a 32-bit length.
constexpr std::size_t kMaxChunk = std::numeric_limits<ULONG>::max();

bool fill_with_cng(std::span<std::uint8_t> out, NTSTATUS& status) {
  for (std::size_t done = 0; done < out.size();) {
    const auto chunk = static_cast<ULONG>(std::min(out.size() - done, kMaxChunk));
    status = ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return false;
    done += chunk;
  }
  return true;
}

bool fill_with_rtl(std::span<std::uint8_t> out) {
  for (std::size_t done = 0; done < out.size();) {
    const auto chunk = static_cast<ULONG>(std::min(out.size() - done, kMaxChunk));
    if (!::SystemFunction036(out.data() + done, chunk)) return false;
    done += chunk;
  }
  return true;
}

}  // namespace

std::expected<void, kiln_error_set::IoError> fill_random(std::span<std::uint8_t> out) {
  NTSTATUS status = 0;
  if (fill_with_cng(out, status)) return {};
  // Every byte is drawn again, so no byte of the failed attempt is kept.
  if (fill_with_rtl(out)) return {};
  return std::unexpected(kiln_error_set::IoError::other(
      fmt::format("the system random source failed (BCryptGenRandom status 0x{:08X}, then SystemFunction036)",
                  static_cast<std::uint32_t>(status))));
}

}  // namespace kiln_credential
