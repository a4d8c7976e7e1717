#pragma once
// The generic error interface of the kiln libraries.
//
// Every failure that travels through kiln code, whether the library made it
// or received it from the operating system, the secure-store client, the AEAD
// library or a failed blocking task, is an `Error`: it has a one-line display
// text, a structured rendering and an optional source. A chain of nested
// failures therefore displays as its context sentences joined by ": " and
// renders completely, however deep it is.
//
//   const Error& error = ...;
//   std::cerr << error.display();   // Failed to lock store file: Permission denied
//   std::cerr << error.debug();     // Internal(Traced { inner: ..., trace: ... })

#include <memory>
#include <string>
#include <string_view>

namespace kiln_error_set {

class Error {
 public:
  virtual ~Error() = default;

  // Appends the one-line human text of this error to `out`.
  virtual void write_display(std::string& out) const = 0;

  // Appends the structured rendering of this error to `out`: records as
  // `Name { field: value, ... }`, lists as `[a, b]`, texts quoted and escaped,
  // optional values as `Some(...)` or `None`.
  virtual void write_debug(std::string& out) const = 0;

  // The error that caused this one, or null. The pointer lives as long as
  // this error does.
  [[nodiscard]] virtual const Error* source() const noexcept { return nullptr; }

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
};

// Errors are shared, immutable and reference-counted once they become the
// source of another error, so a traced error can cross threads cheaply.
using SharedError = std::shared_ptr<const Error>;

// Appends `text` in double quotes, with backslash, double quote and control
// characters escaped by a backslash (`\n`, `\t`, `\r`, `\0`, otherwise
// `\u{hex}`). This is the quoting of every text in a structured rendering.
void write_quoted(std::string& out, std::string_view text);

// A message and nothing else: the error used when there is no underlying
// failure to wrap. Displays as the message; renders as `StringError("...")`.
class StringError final : public Error {
 public:
  explicit StringError(std::string message) : message_(std::move(message)) {}

  void write_display(std::string& out) const override;
  void write_debug(std::string& out) const override;

  [[nodiscard]] const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

}  // namespace kiln_error_set
