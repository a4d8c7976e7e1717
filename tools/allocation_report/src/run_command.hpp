#pragma once
// Runs a program found on PATH, without a shell, and returns what it wrote to
// standard output. run_command_posix.cpp implements it.

#include <expected>
#include <string>
#include <vector>

namespace allocation_report {

// Blocks until `program` ends. Fails, with a one-line message, when it cannot
// be started or does not exit with status 0. Its standard error is discarded.
[[nodiscard]] std::expected<std::string, std::string> run_command(const std::string& program,
                                                                  const std::vector<std::string>& arguments);

}  // namespace allocation_report
