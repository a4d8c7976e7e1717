#pragma once
// The process's token map slot: the map last loaded from or stored to
// tokens.toml by this process, behind an asynchronous mutex. Only the seed's
// map phase and the token reset after a new key take it, always after the key
// slot and before tokens.toml.lock.

#include <optional>

#include "kiln_base/async_mutex.hpp"
#include "kiln_credential/token_map.hpp"

namespace kiln_credential {

struct TokenMapSlot {
  kiln_base::AsyncMutex mutex;
  std::optional<TokenMap> map;
};

// Made on first use and never destroyed.
[[nodiscard]] TokenMapSlot& token_map_slot();

}  // namespace kiln_credential
