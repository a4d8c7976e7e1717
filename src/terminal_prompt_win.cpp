// Windows half of terminal_prompt.hpp: the console's echo switched off with
// SetConsoleMode, and a console control handler that switches it back when
// Ctrl+C, Ctrl+Break or closing the window ends the process.

#include "terminal_prompt.hpp"

#include <windows.h>

#include <cstdio>

namespace credprime {
namespace {

HANDLE console_input = INVALID_HANDLE_VALUE;
DWORD saved_mode = 0;
volatile LONG mode_saved = 0;

BOOL WINAPI restore_on_event(DWORD) {
  if (mode_saved != 0) ::SetConsoleMode(console_input, saved_mode);
  return FALSE;  // the next handler, in the end the system's, ends the process
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool stdin_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool read_line_without_echo(std::string_view prompt, std::string& line) {
  console_input = ::GetStdHandle(STD_INPUT_HANDLE);
  const bool have_mode = ::GetConsoleMode(console_input, &saved_mode) != 0;
  if (have_mode) {
    mode_saved = 1;
    ::SetConsoleCtrlHandler(restore_on_event, TRUE);
    ::SetConsoleMode(console_input, saved_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  write_stderr(prompt);

  line.clear();
  bool any = false;
  for (int c = std::getc(stdin); c != EOF; c = std::getc(stdin)) {
    any = true;
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  const bool failed = std::ferror(stdin) != 0;

  if (have_mode) {
    ::SetConsoleMode(console_input, saved_mode);
    mode_saved = 0;
    ::SetConsoleCtrlHandler(restore_on_event, FALSE);
  }
  write_stderr("\n");
  return any && !failed;
}

}  // namespace credprime
