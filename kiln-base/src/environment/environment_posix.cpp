// POSIX half of environment.hpp: the C library's environment, whose values
// are bytes; only well-formed UTF-8 counts as set.

#include "kiln_base/environment.hpp"

#include <cstdlib>

#include "kiln_base/utf8.hpp"

namespace kiln_base {

std::optional<std::string> read_env(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool set_env(std::string_view name, std::string_view value) {
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), /*overwrite=*/1) == 0;
}

bool unset_env(std::string_view name) { return ::unsetenv(std::string(name).c_str()) == 0; }

}  // namespace kiln_base
