#pragma once
// Opt-in diagnostics of the command: the store's log records on standard
// error, when the user asks for them with KILN_LOG.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace credprime {

// The threshold that KILN_LOG asks for: its value as an unsigned decimal
// number that fits 32 bits; nothing when unset, empty or anything else.
[[nodiscard]] std::optional<std::uint32_t> parse_log_level(std::string_view text);

// One record as the line written to standard error: "[level] target: message"
// and a line feed. Control characters in the target and the message (line
// breaks and tabs included) are written as `\xNN` (see terminal_text.hpp),
// so that a record always stays on one line and a path or text in it cannot
// drive the terminal.
[[nodiscard]] std::string format_log_line(std::uint32_t level, std::string_view target,
                                          std::string_view message);

// Installs a logging-hook callback writing every admitted record to standard
// error when KILN_LOG holds a level number; does nothing otherwise.
void install_log_from_env();

}  // namespace credprime
