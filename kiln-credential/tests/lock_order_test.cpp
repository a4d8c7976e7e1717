// The lock order's ledger: which acquisitions break the order, what a debug
// build does about one, and that a released lock no longer counts.

#include "kiln_credential/lock_order.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiln_credential {
namespace {

struct OrderCase {
  const char* name;
  std::vector<LockRank> held;
  LockRank next;
  std::optional<std::string> violation;
};

TEST(LockOrderTest, EveryRankBeyondTheFurthestHeldIsAllowedAndNoOtherIs) {
  const OrderCase cases[] = {
      {"nothing held", {}, LockRank::kKeySlot, std::nullopt},
      {"the whole order",
       {LockRank::kKeySlot, LockRank::kKeyFileLock, LockRank::kTokenMapSlot},
       LockRank::kTokenMapLock,
       std::nullopt},
      {"skipping ranks", {LockRank::kKeySlot}, LockRank::kTokenMapLock, std::nullopt},
      {"the key slot twice",
       {LockRank::kKeySlot},
       LockRank::kKeySlot,
       "taking the key slot while holding the key slot"},
      {"the key under the map",
       {LockRank::kTokenMapSlot},
       LockRank::kKeySlot,
       "taking the key slot while holding the token map slot"},
      {"the key file under tokens.toml.lock",
       {LockRank::kKeySlot, LockRank::kTokenMapLock},
       LockRank::kKeyFileLock,
       "taking the fallback key's lock file while holding tokens.toml.lock"},
      {"the map slot under its lock file",
       {LockRank::kTokenMapLock},
       LockRank::kTokenMapSlot,
       "taking the token map slot while holding tokens.toml.lock"},
  };
  for (const OrderCase& row : cases) {
    SCOPED_TRACE(row.name);
    LockLedger ledger;
    std::vector<LockMark> marks;
    for (LockRank rank : row.held) marks.push_back(ledger.enter(rank));
    EXPECT_EQ(ledger.violation(row.next), row.violation);
  }
}

TEST(LockOrderTest, AReleasedLockNoLongerCounts) {
  LockLedger ledger;
  LockMark key = ledger.enter(LockRank::kKeySlot);
  {
    LockMark map = ledger.enter(LockRank::kTokenMapSlot);
    EXPECT_TRUE(ledger.violation(LockRank::kKeyFileLock).has_value());
  }
  EXPECT_EQ(ledger.violation(LockRank::kKeyFileLock), std::nullopt);

  // A moved mark leaves the ledger once, when its last owner goes.
  std::optional<LockMark> moved;
  {
    LockMark file = ledger.enter(LockRank::kKeyFileLock);
    moved.emplace(std::move(file));
  }
  EXPECT_TRUE(ledger.violation(LockRank::kKeyFileLock).has_value());
  moved.reset();
  EXPECT_EQ(ledger.violation(LockRank::kKeyFileLock), std::nullopt);
}

TEST(LockOrderTest, LedgersOfTwoOperationsDoNotMix) {
  // Two operations on one thread: what one holds says nothing about the
  // other, which is why the ledger is the operation's and not the thread's.
  LockLedger reader;
  LockLedger seeder;
  LockMark map = reader.enter(LockRank::kTokenMapSlot);
  EXPECT_EQ(seeder.violation(LockRank::kKeySlot), std::nullopt);
}

#ifndef NDEBUG
TEST(LockOrderDeathTest, ADebugBuildStopsAtTheFirstAcquisitionOutOfOrder) {
  EXPECT_DEATH(
      {
        LockLedger ledger;
        LockMark map = ledger.enter(LockRank::kTokenMapLock);
        LockMark key = ledger.enter(LockRank::kKeySlot);
      },
      "Lock order violated: taking the key slot while holding tokens.toml.lock");
}
#endif

}  // namespace
}  // namespace kiln_credential
