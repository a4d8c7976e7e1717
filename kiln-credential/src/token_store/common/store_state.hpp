#pragma once
// The store's process state, in one place: what a process of the store keeps
// from one operation to the next. Made on first use and never destroyed (a
// store call may come from a thread that outlives static destruction).
//
// - `key_slot`: serialises the key work of the process. A seed holds it from
//   gathering what the key's homes hold until its token is filed.
// - `token_map_slot`: serialises reading and writing tokens.toml within the
//   process (tokens.toml.lock does so between processes).
// - `fallback_only`: set when the secure store would not take a new key, so
//   that the rest of the process keeps the key in the fallback file. An
//   atomic the store owns, not a change to the process environment: setting
//   a variable while another thread reads the environment is undefined
//   behaviour, and the store runs inside programs with threads of their own.
//   Child processes therefore do not inherit the switch.
// - `secure_store`: the secure-store entry of the key, made once; a failure
//   to make it is remembered for the rest of the process.
//
// The order in which the slots and the lock files nest is in lock_order.hpp.

#include <atomic>
#include <memory>
#include <mutex>

#include "kiln_base/async_mutex.hpp"
#include "kiln_credential/secure_store.hpp"

namespace kiln_credential {

struct SecureStoreEntrySlot {
  // A plain mutex serves: making an entry touches no storage and never waits.
  std::mutex lock;
  bool attempted = false;
  std::unique_ptr<SecureStoreEntry> entry;
  SecureStoreClient* client = nullptr;  // null: the platform's client
};

struct StoreState {
  kiln_base::AsyncMutex key_slot;
  kiln_base::AsyncMutex token_map_slot;
  std::atomic<bool> fallback_only{false};
  SecureStoreEntrySlot secure_store;
};

[[nodiscard]] StoreState& store_state();

}  // namespace kiln_credential
