// The store's process state (store_state.hpp).

#include "common/store_state.hpp"

#include <cstddef>
#include <new>

namespace kiln_credential {

StoreState& store_state() {
  // In static storage, made on first use and never destroyed: no block of
  // the heap, and nothing for static destruction to take from a thread that
  // still uses it.
  alignas(StoreState) static std::byte storage[sizeof(StoreState)];
  static StoreState* const state = new (storage) StoreState;
  return *state;
}

}  // namespace kiln_credential
