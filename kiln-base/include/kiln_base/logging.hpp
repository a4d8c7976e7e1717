#pragma once
// The process-wide logging hook through which the kiln libraries emit
// diagnostic records.
//
// A record has a numeric level (higher is more severe; the kiln libraries
// emit at `kLogNotice` and `kLogFailure`), a target naming the emitting module
// and a message. The hook is a callback and a threshold behind one reader-writer
// lock. Library code calls `log`, which formats and emits a record only when
// the threshold is at most its level, so a record that will not be emitted
// costs one shared lock and one comparison and is never formatted:
//
//   kiln_base::log(kiln_base::kLogFailure, "kiln_credential::token_store",
//                  "Failed to lock store file: {}", text);
//
// With no callback installed every admitted record is formatted and dropped.
// A host program installs a callback with `set_hook`.

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kiln_base {

// The levels the kiln libraries emit at. Hosts filter on the numbers (the
// command's KILN_LOG takes them as they are), so they never change.
// Something a user may want to know while the operation goes on, such as a
// key made or a file not found where one was looked for:
inline constexpr std::uint32_t kLogNotice = 2;
// An operation failed; the record says which and why:
inline constexpr std::uint32_t kLogFailure = 4;

using LogCallback =
    std::function<void(std::uint32_t level, std::string_view target, std::string_view message)>;

// The lowest level that callers emit; 0 at process start.
[[nodiscard]] std::uint32_t threshold();

// Hands the record to the installed callback, if any. The hook's lock is not
// held while the callback runs, so a callback may log or replace the hook.
void emit(std::uint32_t level, std::string_view target, std::string_view message);

// The whole hook, as installed.
struct LogHook {
  LogCallback callback;  // empty: records are dropped
  std::uint32_t threshold = 0;
};

// Installs `hook` for the whole process and returns the hook it replaces, so
// a caller (a test, for one) can put it back.
LogHook set_hook(LogHook hook);

// Changes only the threshold.
void set_threshold(std::uint32_t threshold);

// The call-site rule: formats and emits the record only when `threshold()`
// is at most `level`.
template <typename... Args>
void log(std::uint32_t level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (threshold() > level) return;
  emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kiln_base
