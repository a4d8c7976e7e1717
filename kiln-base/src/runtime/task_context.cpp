// The task context current on each thread.

#include "kiln_base/task_context.hpp"

#include <utility>

namespace kiln_base {
namespace {

// Keeps one TaskContext per thread, default-constructed on that thread's first use; a scope swaps
// its own in and restores the previous one, so scopes must end in reverse order.
TaskContext& thread_task_context() noexcept {
  thread_local TaskContext context;
  return context;
}

}  // namespace

TaskContext current_task_context() noexcept { return thread_task_context(); }

TaskContextScope::TaskContextScope(TaskContext context) noexcept
    : previous_(std::exchange(thread_task_context(), std::move(context))) {}

TaskContextScope::~TaskContextScope() { thread_task_context() = std::move(previous_); }

}  // namespace kiln_base
