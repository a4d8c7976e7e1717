// Checking the token read from standard input (token_input.hpp).

#include "token_input.hpp"

#include "kiln_base/utf8.hpp"

namespace credprime {

void remove_line_ending(std::string& line) {
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
}

std::optional<std::string_view> stdin_token_problem(std::string_view token) {
  if (token.empty()) {
    return "the token on standard input is empty (as when the command before the pipe failed); "
           "nothing was changed";
  }
  if (token.find('\0') != std::string_view::npos) {
    return "the token on standard input holds a NUL byte; nothing was changed";
  }
  if (!kiln_base::is_valid_utf8(token)) {
    return "the token on standard input is not UTF-8 text; nothing was changed";
  }
  return std::nullopt;
}

}  // namespace credprime
