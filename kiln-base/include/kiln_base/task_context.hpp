#pragma once
// The task context: an optional, opaque, reference-counted value that code
// running for one piece of work can read, and that `submit_blocking` carries
// over to the blocking thread that runs a job for it.
//
// The context is installed for the calling thread by a `TaskContextScope`
// and stays current until the scope ends. A task installs it around the
// stretch of work that submits blocking jobs; since other tasks may run on
// the same thread while a task is suspended, a scope must not span a
// `co_await`. The runtime installs a job's captured context around the job
// and restores the blocking thread's previous state afterwards.
//
//   kiln_base::TaskContextScope scope(std::make_shared<const RequestId>(42));
//   auto pending = kiln_base::submit_blocking(job);   // job sees the RequestId

#include <memory>

namespace kiln_base {

// Opaque to the runtime; shared between the task and the jobs it submits.
using TaskContext = std::shared_ptr<const void>;

// The context current on the calling thread, or null.
[[nodiscard]] TaskContext current_task_context() noexcept;

// Makes `context` (null included) the calling thread's current context until
// the scope ends, then restores the previous one. Scopes nest; they must end
// in reverse order on the thread that made them.
class TaskContextScope {
 public:
  explicit TaskContextScope(TaskContext context) noexcept;
  ~TaskContextScope();
  TaskContextScope(const TaskContextScope&) = delete;
  TaskContextScope& operator=(const TaskContextScope&) = delete;

 private:
  TaskContext previous_;
};

}  // namespace kiln_base
