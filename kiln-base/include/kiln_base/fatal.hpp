#pragma once
// Faults that cannot be handled: a runtime or the compute pool that cannot
// be built, an argument that is not valid Unicode.
//
// They are not returned as errors. The code that meets one calls `fatal`
// with a fixed message and the underlying error, and the process stops:
//
//   auto runtime = kiln_base::CurrentThreadRuntime::create();
//   if (!runtime) kiln_base::fatal("Failed building the Runtime", runtime.error());
//
// Where a fault must end only the piece of work that met it (a task that a
// runtime runs on its own), `report_fault` writes the same line and returns.

#include <string_view>

#include "kiln_error_set/error.hpp"

namespace kiln_base {

// The exit status of a process stopped by `fatal`.
inline constexpr int kFatalExitStatus = 101;

// Writes "{message}: {error's display text}" and a line feed to standard
// error, then ends the process with status 101 at once: no static
// destructors or exit handlers run, since other threads may still be using
// what they would tear down. Standard streams are flushed first.
[[noreturn]] void fatal(std::string_view message, const kiln_error_set::Error& error) noexcept;

// Writes the same line as `fatal` and returns.
void report_fault(std::string_view message, const kiln_error_set::Error& error) noexcept;

}  // namespace kiln_base
