#pragma once
// Asking for the token on a terminal: the prompt on standard error, the
// answer read with the terminal's echo off, as password prompts do.
// terminal_prompt_posix.cpp and terminal_prompt_win.cpp implement it.

#include <string>
#include <string_view>

namespace credprime {

// True when standard input is a terminal (POSIX) or a console (Windows).
[[nodiscard]] bool stdin_is_terminal();

// Writes `prompt` to standard error, reads one line from standard input with
// echo off, and ends the prompt's line on standard error. Echo is restored
// before it returns, and also when a signal (POSIX: SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) or a console event (Windows: Ctrl+C, Ctrl+Break, closing the
// window) ends the process meanwhile. `line` keeps its line ending. False at
// the end of input before any character, or when reading fails. Blocks until
// the user answers.
[[nodiscard]] bool read_line_without_echo(std::string_view prompt, std::string& line);

}  // namespace credprime
