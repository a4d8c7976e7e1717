#pragma once
// The token as the command reads it from standard input (the argument "-"):
// one line, its line ending removed, refused when it cannot be a token.
// token_input.cpp holds what every platform shares; the terminal's side
// (a prompt, no echo) is in terminal_prompt.hpp.

#include <optional>
#include <string>
#include <string_view>

namespace credprime {

// One line of standard input, its line ending still on it. False when there
// is none (end of input before any character) or reading fails. Read
// through the C streams (the C++ ones would cost every run their set-up for
// one line), into a buffer of its own that is wiped once the line is read;
// a line that outgrows its string wipes the buffer it leaves. Call it once,
// before anything else reads standard input.
[[nodiscard]] bool read_stdin_line(std::string& line);

// Removes one line ending, LF or CRLF (or a lone CR), from the end of `line`.
void remove_line_ending(std::string& line);

// Why `token`, read from standard input, is not sealed: it is empty (what a
// failed command before the pipe leaves), holds a NUL byte, or is not UTF-8
// text. Nothing when it may be sealed.
[[nodiscard]] std::optional<std::string_view> stdin_token_problem(std::string_view token);

}  // namespace credprime
