#pragma once
// The store's records on the logging hook, all under one target.

#include <cstdint>
#include <utility>

#include "kiln_base/logging.hpp"

namespace kiln_credential {

inline constexpr std::string_view kStoreLogTarget = "kiln_credential::token_store";
inline constexpr std::uint32_t kLevelNotice = 2;
inline constexpr std::uint32_t kLevelFailure = 4;

// Formats and emits a store record only when the hook's threshold admits it.
template <typename... Args>
void store_log(std::uint32_t level, fmt::format_string<Args...> format, Args&&... args) {
  kiln_base::log(level, kStoreLogTarget, format, std::forward<Args>(args)...);
}

}  // namespace kiln_credential
