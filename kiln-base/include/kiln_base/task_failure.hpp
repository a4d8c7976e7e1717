#pragma once
// `TaskFailure`: why a spawned piece of work produced no value.
//
// A blocking job or a task fails in one of two ways: it ended abnormally (it
// threw) or it was cancelled before it could run (its runtime shut down, or
// no thread could be started for it). The awaiting task receives the failure
// as a value, never as an exception.
//
//   auto value = co_await kiln_base::submit_blocking(job);
//   if (!value) return TokenStoreError::wrap(std::move(value.error()), "Failed to lock store file");

#include <exception>
#include <string>

#include "kiln_error_set/error.hpp"

namespace kiln_base {

class TaskFailure final : public kiln_error_set::Error {
 public:
  enum class Kind { kPanicked, kCancelled };

  // The work ended abnormally; `message` says how (an exception's text).
  [[nodiscard]] static TaskFailure panicked(std::string message);

  // The work ended by throwing `exception`; its text when it is a standard
  // exception, otherwise a fixed message.
  [[nodiscard]] static TaskFailure from_exception(std::exception_ptr exception);

  // The work never ran. `cause`, when given, says why and becomes the source.
  [[nodiscard]] static TaskFailure cancelled(kiln_error_set::SharedError cause = nullptr);

  // "task panicked: {message}", or "task was cancelled" followed by ": " and
  // the cause's text when there is a cause.
  void write_display(std::string& out) const override;

  // `TaskFailure { kind: Panicked, message: "..." }` or
  // `TaskFailure { kind: Cancelled, cause: Some(...) }`.
  void write_debug(std::string& out) const override;

  [[nodiscard]] const kiln_error_set::Error* source() const noexcept override { return cause_.get(); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_cancelled() const noexcept { return kind_ == Kind::kCancelled; }
  [[nodiscard]] bool is_panic() const noexcept { return kind_ == Kind::kPanicked; }

 private:
  TaskFailure(Kind kind, std::string message, kiln_error_set::SharedError cause)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}

  Kind kind_;
  std::string message_;
  kiln_error_set::SharedError cause_;
};

}  // namespace kiln_base
