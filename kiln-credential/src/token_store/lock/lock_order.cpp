// The lock order's ledger (lock_order.hpp).

#include "kiln_credential/lock_order.hpp"

#include <bit>
#include <utility>

#include <fmt/format.h>

#include "kiln_base/fatal.hpp"
#include "kiln_error_set/error.hpp"

namespace kiln_credential {
namespace {

// Records the locks held as one bit per rank in `held_`, so that locks are taken in strictly
// rising rank. `enter` sets a rank's bit and returns a `LockMark`, whose destructor clears it
// through `leave`. Unless NDEBUG is defined, `enter` first asks `violation` and ends in `fatal` on
// a breach. Ranks must run from 1 to 8: rank 1 is bit 0, and eight bits are all the ledger has.
constexpr std::uint8_t bit_of(LockRank rank) noexcept {
  return static_cast<std::uint8_t>(1u << (static_cast<unsigned>(rank) - 1));
}

#ifdef NDEBUG
constexpr bool kCheckLockOrder = false;
#else
constexpr bool kCheckLockOrder = true;
#endif

}  // namespace

const char* lock_name(LockRank rank) noexcept {
  switch (rank) {
    case LockRank::kKeySlot: return "the key slot";
    case LockRank::kKeyFileLock: return "the fallback key's lock file";
    case LockRank::kTokenMapSlot: return "the token map slot";
    case LockRank::kTokenMapLock: return "tokens.toml.lock";
  }
  return "an unknown lock";
}

// The moved-from mark is left with a null ledger, so one `enter` leads to one `leave`.
LockMark::LockMark(LockMark&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), rank_(other.rank_) {}

LockMark::~LockMark() {
  if (ledger_ != nullptr) ledger_->leave(rank_);
}

std::optional<std::string> LockLedger::violation(LockRank rank) const {
  // Every held rank at or beyond `rank`: the highest set bit names the
  // furthest one.
  const auto at_or_beyond = static_cast<std::uint8_t>(held_ & ~(bit_of(rank) - 1));
  if (at_or_beyond == 0) return std::nullopt;
  // `bit_width` undoes `bit_of`. With ranks 1 and 3 held (0b101), asking for rank 2 masks off bit
  // 0 and leaves 0b100, whose width is 3.
  const auto furthest = static_cast<LockRank>(std::bit_width(static_cast<unsigned>(at_or_beyond)));
  return fmt::format("taking {} while holding {}", lock_name(rank), lock_name(furthest));
}

LockMark LockLedger::enter(LockRank rank) noexcept {
  if constexpr (kCheckLockOrder) {
    if (auto broken = violation(rank)) {
      kiln_base::fatal("Lock order violated", kiln_error_set::StringError(std::move(*broken)));
    }
  }
  held_ |= bit_of(rank);
  return LockMark(this, rank);
}

void LockLedger::leave(LockRank rank) noexcept { held_ &= static_cast<std::uint8_t>(~bit_of(rank)); }

}  // namespace kiln_credential
