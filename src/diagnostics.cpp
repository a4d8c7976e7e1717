// KILN_LOG: the store's records on standard error, for a person who wants to
// know why a seed made a new key or fell back to the key file. The records
// carry no token text and no key bytes, and their control characters reach
// the terminal only as escapes (terminal_text.hpp).

#include "diagnostics.hpp"

#include <charconv>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "kiln_base/environment.hpp"
#include "kiln_base/logging.hpp"
#include "terminal_text.hpp"

namespace credprime {

std::optional<std::uint32_t> parse_log_level(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t level = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return level;
}

std::string format_log_line(std::uint32_t level, std::string_view target, std::string_view message) {
  std::string line = fmt::format("[{}] ", level);
  append_for_terminal(line, target);
  line += ": ";
  append_for_terminal(line, message);
  line += '\n';
  return line;
}

void install_log_from_env() {
  const auto setting = kiln_base::read_env("KILN_LOG");
  if (!setting) return;
  const auto level = parse_log_level(*setting);
  if (!level) return;
  kiln_base::set_hook(
      kiln_base::LogHook{[](std::uint32_t record_level, std::string_view target, std::string_view message) {
                           const std::string line = format_log_line(record_level, target, message);
                           std::fwrite(line.data(), 1, line.size(), stderr);
                         },
                         *level});
}

}  // namespace credprime
