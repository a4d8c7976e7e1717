// POSIX half of terminal_prompt.hpp: termios with ECHO cleared, and signal
// handlers that put the saved settings back before the signal ends the
// process.

#include "terminal_prompt.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace credprime {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What a signal handler needs: only these, set before the handlers are.
struct termios saved_settings {};
volatile sig_atomic_t settings_saved = 0;

void restore_then_resignal(int signal_number) {
  if (settings_saved != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  // Delivered once this handler returns, with the default action: the
  // process ends as the signal meant it to.
  ::raise(signal_number);
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool read_line_without_echo(std::string_view prompt, std::string& line) {
  struct sigaction previous[std::size(kEndingSignals)]{};
  struct termios quiet {};
  const bool have_settings = ::tcgetattr(STDIN_FILENO, &saved_settings) == 0;
  if (have_settings) {
    settings_saved = 1;
    struct sigaction handler {};
    handler.sa_handler = restore_then_resignal;
    ::sigemptyset(&handler.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &handler, &previous[i]);
    }
    quiet = saved_settings;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  write_stderr(prompt);

  line.clear();
  bool any = false;
  bool failed = false;
  for (;;) {
    char c = 0;
    const ssize_t count = ::read(STDIN_FILENO, &c, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) failed = true;
    if (count <= 0) break;
    any = true;
    line.push_back(c);
    if (c == '\n') break;
  }

  if (have_settings) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    settings_saved = 0;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &previous[i], nullptr);
    }
  }
  // The answer's line feed was not echoed: end the prompt's line.
  write_stderr("\n");
  return any && !failed;
}

}  // namespace credprime
