// Windows half of command_line.hpp: the wide command line, split by the
// system's own rules (CommandLineToArgvW), each argument converted from
// UTF-16. The narrow argv that main receives is in the ANSI code page, which
// cannot hold every argument, so it is not used.
//
// The standard streams are switched to binary mode here as well: in text
// mode the C runtime would write every line feed as a carriage return and a
// line feed, and the text the command writes is meant byte for byte.

#include "kiln_base/command_line.hpp"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kiln_base/fatal.hpp"
#include "kiln_base/wide_text_win.hpp"
#include "kiln_error_set/io_error.hpp"

namespace kiln_base {

std::vector<std::string> command_line_arguments(int /*argc*/, char** /*argv*/) {
  static_cast<void>(::_setmode(::_fileno(stdout), _O_BINARY));
  static_cast<void>(::_setmode(::_fileno(stderr), _O_BINARY));

  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    fatal("Failed to read the command line", kiln_error_set::IoError::last_os_error());
  }
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto text = utf8_from_wide(wide[i]);
    if (!text) {
      ::LocalFree(wide);
      fatal("Argument is not valid Unicode", kiln_error_set::StringError("argument " + std::to_string(i)));
    }
    arguments.push_back(std::move(*text));
  }
  ::LocalFree(wide);
  return arguments;
}

}  // namespace kiln_base
