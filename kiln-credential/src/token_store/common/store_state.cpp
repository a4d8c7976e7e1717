// The store's process state (store_state.hpp).

#include "common/store_state.hpp"

namespace kiln_credential {

StoreState& store_state() {
  static StoreState* const state = new StoreState;
  return *state;
}

}  // namespace kiln_credential
