#pragma once
// The process environment, read and written as Unicode text.
//
// Settings are read afresh at every use. A variable that is set but whose
// value is not valid Unicode (not UTF-8 on POSIX, not UTF-16 on Windows)
// reads as unset, so an invalid value silently selects the default.
// environment_posix.cpp and environment_win.cpp implement this header.

#include <optional>
#include <string>
#include <string_view>

namespace kiln_base {

// The variable's value as UTF-8, or nothing when it is unset or not valid
// Unicode. An empty value is returned as it is.
[[nodiscard]] std::optional<std::string> read_env(std::string_view name);

// Sets the variable in this process's own environment; false on failure.
// Not safe against a concurrent read from another thread on POSIX.
bool set_env(std::string_view name, std::string_view value);

// Removes the variable from this process's environment; false on failure.
bool unset_env(std::string_view name);

}  // namespace kiln_base
