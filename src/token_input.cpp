// Checking the token read from standard input (token_input.hpp).

#include "token_input.hpp"

#include <cstdio>
#include <span>

#include "kiln_base/utf8.hpp"
#include "kiln_credential/wipe.hpp"

namespace credprime {

namespace {

// Room for most tokens from the start, so that the line seldom moves.
constexpr std::size_t kLineRoom = 255;

// Makes room in `line` for more characters, wiping the buffer it leaves.
void grow_wiping(std::string& line) {
  std::string larger;
  larger.reserve(line.capacity() * 2);
  larger.assign(line);
  kiln_credential::wipe(std::span(line));
  line.swap(larger);
}

}  // namespace

bool read_stdin_line(std::string& line) {
  // Standard input reads into this buffer rather than into one the C
  // library allocates and frees without clearing, so that the copy of the
  // token it holds is wiped below. Set before anything is read, once.
  static char buffer[4096];
  static const bool own_buffer = std::setvbuf(stdin, buffer, _IOFBF, sizeof buffer) == 0;
  static_cast<void>(own_buffer);

  line.clear();
  line.reserve(kLineRoom);
  bool any = false;
  for (int c = std::getc(stdin); c != EOF; c = std::getc(stdin)) {
    any = true;
    if (line.size() == line.capacity()) grow_wiping(line);
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  const bool read = std::ferror(stdin) == 0 && any;
  kiln_credential::wipe(std::span(buffer));
  return read;
}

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
