#pragma once
// The one order in which the store's locks nest, and the check of it.
//
// Every store operation that holds more than one lock takes them in this
// order, and releases them in any order:
//
//   1. the key slot: the process's key work, an asynchronous mutex;
//   2. the fallback key's lock file, sec-kiln_encryption_key.lock;
//   3. the token map slot: the process's reads and writes of tokens.toml,
//      an asynchronous mutex;
//   4. tokens.toml.lock.
//
// An operation may skip any of them, but never takes one while it holds one
// further down the list: two operations that took the same two locks in
// opposite orders could each wait for the other for ever, and with the lock
// files the other operation may be another process.
//
// The check follows the operation, not the thread. The two slots and the
// lock files are held across suspension points: while a task that holds the
// key slot waits for a lock file, its thread serves other tasks, and it
// resumes on whichever worker the runtime picks; the lock files themselves
// are taken on blocking threads that hold nothing. A per-thread record of
// what "this thread holds" would then be wrong both ways: another task on the
// same thread would seem to hold the key slot, and the resumed task would
// seem to hold nothing. So each operation keeps a `LockLedger` in its own
// coroutine frame, which travels with it across suspensions and threads, and
// enters each rank in it before it waits for the lock. A debug build stops
// the process at the first acquisition out of order, naming both locks; a
// release build only keeps the record (one byte per operation).
//
//   LockLedger ledger;
//   LockMark key_mark = ledger.enter(LockRank::kKeySlot);
//   auto key_guard = co_await store_state().key_slot.lock();
//   auto file_lock = co_await lock_file(ledger, LockRank::kKeyFileLock, fallback_key_file);
//
// A seed holds all four, in this order, from looking at the key's homes
// until its token is filed.

#include <cstdint>
#include <optional>
#include <string>

namespace kiln_credential {

enum class LockRank : std::uint8_t {
  kKeySlot = 1,
  kKeyFileLock = 2,
  kTokenMapSlot = 3,
  kTokenMapLock = 4,
};

class LockLedger;

// A rank entered in a ledger; leaves it when destroyed. Move-only.
class [[nodiscard]] LockMark {
 public:
  LockMark(LockMark&& other) noexcept;
  LockMark& operator=(LockMark&&) = delete;
  LockMark(const LockMark&) = delete;
  LockMark& operator=(const LockMark&) = delete;
  ~LockMark();

 private:
  friend class LockLedger;
  LockMark(LockLedger* ledger, LockRank rank) noexcept : ledger_(ledger), rank_(rank) {}

  LockLedger* ledger_;
  LockRank rank_;
};

// The ranks one operation holds. REQUIRES: it outlives every mark it gives.
class LockLedger {
 public:
  LockLedger() = default;
  LockLedger(const LockLedger&) = delete;
  LockLedger& operator=(const LockLedger&) = delete;

  // Enters `rank`, to be called before waiting for that lock. In a debug
  // build (no NDEBUG) a rank out of order stops the process (see
  // kiln_base::fatal) with "Lock order violated: ..." and the text of
  // `violation`.
  LockMark enter(LockRank rank) noexcept;

  // Why taking `rank` now breaks the order: "taking <lock> while holding
  // <lock>", naming the furthest held lock; nothing when it keeps it.
  [[nodiscard]] std::optional<std::string> violation(LockRank rank) const;

 private:
  friend class LockMark;
  void leave(LockRank rank) noexcept;

  std::uint8_t held_ = 0;  // bit n - 1 set: rank n held
};

// The lock's name in the order's messages ("the key slot", ...).
[[nodiscard]] const char* lock_name(LockRank rank) noexcept;

}  // namespace kiln_credential
