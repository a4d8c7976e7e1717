#pragma once
// Text on its way to standard error, which is often a terminal: control
// characters in it are written as visible escapes, so that an argument, a
// path or a message can neither move the cursor, retitle the window, ring
// the bell nor fake a line of output. main.cpp uses it for the success line
// and the error report, diagnostics.cpp for the KILN_LOG lines.
//
//   std::string line = "seeded authz token under '";
//   credprime::append_for_terminal(line, remote);   // "a\x1B]0;x\x07" stays one line

#include <string>
#include <string_view>

namespace credprime {

// Appends `text` to `out`, with each C0 control character (0x00 to 0x1F,
// tab and line feed included) and DEL (0x7F) written as a backslash, "x"
// and two upper-case hexadecimal digits (ESC as `\x1B`, tab as `\x09`), and
// every other byte as it is: printable ASCII, backslashes and the bytes of
// non-ASCII UTF-8 text are unchanged.
void append_for_terminal(std::string& out, std::string_view text);

}  // namespace credprime
