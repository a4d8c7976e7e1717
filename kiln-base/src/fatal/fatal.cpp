// The one way out for faults that cannot be handled.

#include "kiln_base/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace kiln_base {
namespace {

// Formats the whole line first, so that one write puts it on the stream and
// lines of two faulting threads never interleave.
std::string fault_line(std::string_view message, const kiln_error_set::Error& error) {
  std::string line(message);
  line += ": ";
  error.write_display(line);
  line += '\n';
  return line;
}

}  // namespace

void report_fault(std::string_view message, const kiln_error_set::Error& error) noexcept {
  try {
    const std::string line = fault_line(message, error);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (const std::exception&) {
    // Out of memory while formatting: the message alone still says what stopped.
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
  }
}

void fatal(std::string_view message, const kiln_error_set::Error& error) noexcept {
  report_fault(message, error);
  std::fflush(nullptr);
  std::_Exit(kFatalExitStatus);
}

}  // namespace kiln_base
