#pragma once
// The test hook of the key state. Not installed: only the library and its
// test programs (which include it as key/key_state_testing.hpp) see it.

#include "kiln_credential/secure_store.hpp"

namespace kiln_credential {

// Forgets the process's key slot and secure-store entry and makes later
// entries with `client` (null: the platform's client).
void reset_key_state_for_testing(SecureStoreClient* client);

}  // namespace kiln_credential
