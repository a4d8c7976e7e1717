// Construction and renderings of `TaskFailure`.

#include "kiln_base/task_failure.hpp"

#include <utility>

namespace kiln_base {

// Turns a message, an exception or a cancellation cause into a failure of one of two kinds, and
// renders it for display or debugging by branching on that kind.
TaskFailure TaskFailure::panicked(std::string message) {
  return TaskFailure(Kind::kPanicked, std::move(message), nullptr);
}

TaskFailure TaskFailure::from_exception(std::exception_ptr exception) {
  try {
    // REQUIRES: `exception` is not null. Rethrowing is how the stored exception's type is reached,
    // and the text is copied before the handler lets go of it.
    std::rethrow_exception(std::move(exception));
  } catch (const std::exception& thrown) {
    return panicked(thrown.what());
  } catch (...) {
    // Not a standard exception: there is no text to keep, only the fact.
    return panicked("a value that is not a standard exception was thrown");
  }
}

TaskFailure TaskFailure::cancelled(kiln_error_set::SharedError cause) {
  return TaskFailure(Kind::kCancelled, std::string(), std::move(cause));
}

void TaskFailure::write_display(std::string& out) const {
  if (kind_ == Kind::kPanicked) {
    out += "task panicked: ";
    out += message_;
    return;
  }
  out += "task was cancelled";
  // A cancellation without a cause ends after "cancelled", with no dangling colon.
  if (!cause_) return;
  out += ": ";
  cause_->write_display(out);
}

void TaskFailure::write_debug(std::string& out) const {
  if (kind_ == Kind::kPanicked) {
    out += "TaskFailure { kind: Panicked, message: ";
    kiln_error_set::write_quoted(out, message_);
    out += " }";
    return;
  }
  out += "TaskFailure { kind: Cancelled, cause: ";
  if (cause_) {
    out += "Some(";
    cause_->write_debug(out);
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
}

}  // namespace kiln_base
