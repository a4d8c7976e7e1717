#pragma once
// An input/output failure: either an operating-system error code, which
// displays as the system's own message text, or an error of kind "other"
// that carries a message of ours.
//
// The code is the platform's native one (`errno` on POSIX, `GetLastError` on
// Windows); io_error_posix.cpp and io_error_win.cpp supply the message text
// and the classification of codes.

#include <cstdint>
#include <optional>
#include <string>

#include "kiln_error_set/error.hpp"

namespace kiln_error_set {

class IoError final : public Error {
 public:
  // An operating-system error with the platform's native code.
  [[nodiscard]] static IoError from_os(std::int32_t code);

  // The calling thread's last operating-system error (`errno`, `GetLastError`).
  [[nodiscard]] static IoError last_os_error();

  // An error of kind "other" with a message of ours.
  [[nodiscard]] static IoError other(std::string message);

  // Displays the system's message for a code, or the message for "other".
  void write_display(std::string& out) const override;

  // Renders `Os { code: 2, message: "No such file or directory" }`, or
  // `Custom { kind: Other, error: "..." }`.
  void write_debug(std::string& out) const override;

  // The native code, absent for "other".
  [[nodiscard]] std::optional<std::int32_t> os_code() const noexcept { return code_; }

  // True for the codes that mean "no such file or directory".
  [[nodiscard]] bool is_not_found() const noexcept;

 private:
  IoError(std::optional<std::int32_t> code, std::string message)
      : code_(code), message_(std::move(message)) {}

  std::optional<std::int32_t> code_;
  std::string message_;
};

// The system's message text for a native code, without a trailing line break.
[[nodiscard]] std::string os_error_message(std::int32_t code);

}  // namespace kiln_error_set
