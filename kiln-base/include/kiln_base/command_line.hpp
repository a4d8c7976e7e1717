#pragma once
// The command line of the process as UTF-8 text, for the command's `main`.
// command_line_posix.cpp and command_line_win.cpp implement it.

#include <string>
#include <vector>

namespace kiln_base {

// The process's arguments, element 0 being the program's name. On POSIX
// they are `argv` as given; on Windows they come from the wide command line
// (GetCommandLineW, split as CommandLineToArgvW splits it), since the narrow
// `argv` there is in the ANSI code page, and the standard output and error
// streams are switched to binary mode so that line feeds are written as
// they are. An argument that is not valid Unicode (not UTF-8 on POSIX, not
// UTF-16 on Windows) stops the process through `fatal` (status 101), before
// any argument is returned. Call once, first thing in `main`.
[[nodiscard]] std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace kiln_base
