// POSIX half of command_line.hpp: argv as the kernel passed it, checked to
// be UTF-8.

#include "kiln_base/command_line.hpp"

#include "kiln_base/fatal.hpp"
#include "kiln_base/utf8.hpp"

namespace kiln_base {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    if (!is_valid_utf8(argv[i])) {
      fatal("Argument is not valid Unicode", kiln_error_set::StringError("argument " + std::to_string(i)));
    }
    arguments.emplace_back(argv[i]);
  }
  return arguments;
}

}  // namespace kiln_base
