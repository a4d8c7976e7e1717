#pragma once
// The store's records on the logging hook, all under one target.

#include <cstdint>
#include <source_location>
#include <string_view>
#include <utility>

#include "kiln_base/logging.hpp"
#include "kiln_credential/store_error.hpp"

namespace kiln_credential {

inline constexpr std::string_view kStoreLogTarget = "kiln_credential::token_store";
inline constexpr std::uint32_t kLevelNotice = kiln_base::kLogNotice;
inline constexpr std::uint32_t kLevelFailure = kiln_base::kLogFailure;

// Formats and emits a store record only when the hook's threshold admits it.
template <typename... Args>
void store_log(std::uint32_t level, fmt::format_string<Args...> format, Args&&... args) {
  kiln_base::log(level, kStoreLogTarget, format, std::forward<Args>(args)...);
}

// The store reports a failure where it arises in one of two ways: a failure
// with an underlying error through `log_and_wrap`, a failure that is only a
// sentence through `log_and_fail`. (Where a log record's text is fixed apart
// from the error's, as for the token map file's records, the record is
// written as it stands and the error made beside it.)
//
// `log_and_wrap` logs "<context>: <error>" at `level` (the error's text is
// formed only when the record will be emitted) and returns the error wrapped
// with `context`, as an `Internal` error whose place is the caller's.
//
//   if (!made) return std::unexpected(log_and_wrap(kLevelFailure, std::move(made.error()), kContext));
template <typename Source>
[[nodiscard]] TokenStoreError log_and_wrap(std::uint32_t level, Source&& error, std::string_view context,
                                           std::source_location where = std::source_location::current()) {
  if (kiln_base::threshold() <= level) store_log(level, "{}: {}", context, error.display());
  return TokenStoreError::wrap(std::forward<Source>(error), context, where);
}

// Logs `message` at level 4 and returns it as an `Internal` error with
// `code`, whose place is the caller's.
[[nodiscard]] inline TokenStoreError log_and_fail(
    std::string_view message, StoreErrorCode code = StoreErrorCode::kUnspecified,
    std::source_location where = std::source_location::current()) {
  store_log(kLevelFailure, "{}", message);
  return TokenStoreError::from_message(message, where).with_code(code);
}

}  // namespace kiln_credential
