#pragma once
// The asynchronous runtimes kiln code runs on, and the way blocking work is
// moved off them.
//
// A runtime is an Asio `io_context` with its I/O and timer services, the
// threads that run it, and a pool of blocking threads of its own. It comes
// in two kinds:
//
// - `CurrentThreadRuntime`: run by the thread that calls `block_on`, as the
//   command does with its one root task;
// - the process-wide shared runtime: worker threads of its own, created on
//   the first `runtime_handle` call made outside any runtime, never shut down.
//
// Tasks are C++20 coroutines (`asio::awaitable<T>`). Blocking work (waiting
// for a lock file, say) goes to the blocking pool of the calling thread's
// runtime, and the task awaits its result while its own thread serves others:
//
//   asio::awaitable<std::expected<FileLock, TokenStoreError>> lock_file(std::filesystem::path path) {
//     auto pending = kiln_base::submit_blocking([path = std::move(path)] { return acquire_file_lock(path);
//     }); auto acquired = co_await std::move(pending);   // std::expected<..., TaskFailure> if (!acquired)
//     co_return std::unexpected(TokenStoreError::wrap(std::move(acquired.error()), ...));
//     ...
//   }
//
//   int main() {
//     auto runtime = kiln_base::CurrentThreadRuntime::create();
//     if (!runtime) kiln_base::fatal("Failed building the Runtime", runtime.error());
//     auto status = runtime->block_on(run_command());   // the root task's value
//     ...
//   }
//
// Failures are values: a job that throws or is cancelled gives its awaiting
// task a `TaskFailure`, never an exception. A detached task that ends by
// throwing has the fault written to standard error (see `report_fault`) and
// the runtime carries on.
//
// Two traps with coroutines, both silent until they corrupt memory:
// - g++ 12 destroys a lambda with non-trivial captures twice when the lambda
//   is made inside a `co_await` expression. Make the job (or the awaitable)
//   first, then await it:
//     auto pending = kiln_base::submit_blocking([path = std::move(path)] { ... });
//     auto result = co_await std::move(pending);
// - A coroutine lambda keeps its captures in the lambda object, not in the
//   coroutine frame. A task that outlives the statement that made it (one
//   given to `spawn`) must receive what it needs as parameters:
//     handle.spawn([](Gate& gate) -> asio::awaitable<void> { ... }(gate));

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "kiln_base/task_context.hpp"
#include "kiln_base/task_failure.hpp"
#include "kiln_error_set/io_error.hpp"

namespace kiln_base {

enum class RuntimeFlavor { kCurrentThread, kMultiThread };

namespace detail {

class RuntimeCore;
using BlockingJob = std::move_only_function<void()>;

// The meeting point of one blocking job and the task that awaits it: the
// first outcome to arrive wins, whichever side comes first.
template <typename R>
class BlockingState {
 public:
  using Outcome = std::expected<R, TaskFailure>;
  using Waiter = std::move_only_function<void(Outcome&&)>;

  void complete(Outcome&& outcome) {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      if (completed_) return;
      completed_ = true;
      if (!waiter_) {
        outcome_.emplace(std::move(outcome));
        return;
      }
      waiter = std::move(waiter_);
    }
    waiter(std::move(outcome));
  }

  void wait(Waiter&& waiter) {
    std::optional<Outcome> ready;
    {
      std::lock_guard lock(mutex_);
      if (!outcome_) {
        waiter_ = std::move(waiter);
        return;
      }
      ready.swap(outcome_);
    }
    waiter(std::move(*ready));
  }

 private:
  std::mutex mutex_;
  bool completed_ = false;
  std::optional<Outcome> outcome_;
  Waiter waiter_;
};

// Runs a job for a `BlockingState`, with the submitting task's context
// installed; when it is destroyed without having run, it reports the job
// cancelled.
template <typename R, typename Job>
class BlockingJobRunner {
 public:
  BlockingJobRunner(std::shared_ptr<BlockingState<R>> state, Job job, TaskContext context)
      : state_(std::move(state)), job_(std::move(job)), context_(std::move(context)) {}
  BlockingJobRunner(BlockingJobRunner&&) noexcept = default;
  BlockingJobRunner& operator=(BlockingJobRunner&&) = delete;
  ~BlockingJobRunner() {
    if (state_) state_->complete(std::unexpected(TaskFailure::cancelled()));
  }

  void operator()() {
    std::shared_ptr<BlockingState<R>> state = std::move(state_);
    TaskContextScope scope(std::move(context_));
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(job_);
        state->complete(std::expected<R, TaskFailure>());
      } else {
        state->complete(std::expected<R, TaskFailure>(std::in_place, std::invoke(job_)));
      }
    } catch (...) {
      // The job's fault becomes the awaiting task's value.
      state->complete(std::unexpected(TaskFailure::from_exception(std::current_exception())));
    }
  }

 private:
  std::shared_ptr<BlockingState<R>> state_;
  Job job_;
  TaskContext context_;
};

// The awaitable for a job's outcome. The task resumes on its own executor,
// whichever thread the job ended on.
template <typename R>
asio::awaitable<std::expected<R, TaskFailure>> await_outcome(std::shared_ptr<BlockingState<R>> state) {
  using Outcome = std::expected<R, TaskFailure>;
  auto initiation = [state = std::move(state)](auto handler) {
    state->wait([handler = std::move(handler)](Outcome&& outcome) mutable {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(std::move(initiation),
                                                                             asio::use_awaitable);
}

template <typename T>
asio::awaitable<void> discard_value(asio::awaitable<T> task) {
  co_await std::move(task);
}

template <typename T>
asio::awaitable<void> store_outcome(asio::awaitable<T> task,
                                    std::optional<std::expected<T, TaskFailure>>* outcome) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    outcome->emplace();
  } else {
    T value = co_await std::move(task);
    outcome->emplace(std::in_place, std::move(value));
  }
}

void report_task_fault(std::exception_ptr fault) noexcept;
[[noreturn]] void root_task_failed(const TaskFailure& failure) noexcept;

}  // namespace detail

// A reference to a runtime, cheap to copy. Through it a caller spawns tasks
// and blocking work on that runtime. Two handles compare equal when they
// refer to the same runtime. A handle keeps the runtime's state alive, but
// not its threads: work handed to a runtime that has shut down never runs
// (a blocking job is reported cancelled).
class RuntimeHandle {
 public:
  using executor_type = asio::io_context::executor_type;

  // The executor of the runtime's `io_context`, for timers, sockets and
  // `co_spawn`.
  [[nodiscard]] executor_type get_executor() const noexcept;

  [[nodiscard]] RuntimeFlavor flavor() const noexcept;

  // Spawns `task` on the runtime without waiting for it. A task that ends by
  // throwing has its fault written to standard error; nothing else happens.
  template <typename T>
  void spawn(asio::awaitable<T> task) const {
    asio::co_spawn(get_executor(), detail::discard_value(std::move(task)), [](std::exception_ptr fault) {
      if (fault) detail::report_task_fault(fault);
    });
  }

  // Starts `job` on the runtime's blocking pool at once, with the calling
  // thread's task context installed while it runs, and returns the awaitable
  // for its outcome: the job's value, or a `TaskFailure` when the job threw
  // or was cancelled (the runtime shut down first, or no thread could be
  // started for it). The job runs whether or not the awaitable is awaited;
  // an outcome nobody awaits is destroyed with the awaitable's last trace.
  // Await the result on a runtime that outlives the job.
  template <typename Job>
  [[nodiscard]] auto spawn_blocking(Job job) const
      -> asio::awaitable<std::expected<std::invoke_result_t<Job&>, TaskFailure>> {
    using Result = std::invoke_result_t<Job&>;
    static_assert(!std::is_reference_v<Result>, "a blocking job returns a value, not a reference");
    auto state = std::make_shared<detail::BlockingState<Result>>();
    detail::BlockingJob runner(
        detail::BlockingJobRunner<Result, Job>(state, std::move(job), current_task_context()));
    if (auto submitted = submit_job(std::move(runner)); !submitted) {
      state->complete(std::unexpected(TaskFailure::cancelled(std::move(submitted.error()))));
    }
    return detail::await_outcome(std::move(state));
  }

  friend bool operator==(const RuntimeHandle& left, const RuntimeHandle& right) noexcept {
    return left.core_ == right.core_;
  }

 private:
  friend class CurrentThreadRuntime;
  friend RuntimeHandle runtime_handle();

  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeCore> core) noexcept;

  // Queues `job` on the blocking pool; on failure `job` is left untouched.
  [[nodiscard]] std::expected<void, kiln_error_set::SharedError> submit_job(detail::BlockingJob&& job) const;

  std::shared_ptr<detail::RuntimeCore> core_;
};

// The runtime of the calling thread, of whatever kind, when it runs inside
// one: a task of a runtime, a worker or a blocking thread of it. Nothing else
// happens then: no lock, no environment variable.
//
// Otherwise the process-wide shared runtime, created on the first such call
// under a process-wide mutex: KILN_WORKER_THREADS worker threads (else the
// thread budget's worker count), at most KILN_BLOCKING_THREADS blocking
// threads (else the budget's blocking count), each blocking thread ending
// after 10 seconds idle; every thread it starts is named "kiln-asio-" and the
// next number of a process-wide counter that starts at 0. Creating it also
// spawns a task that builds the compute pool in the background.
//
// Never fails: a shared runtime that cannot be built stops the process with
// "Failed to create runtime: {error}" (see `fatal`).
[[nodiscard]] RuntimeHandle runtime_handle();

// Runs `job` as blocking work on the runtime `runtime_handle` gives, carrying
// the calling thread's task context over. See `RuntimeHandle::spawn_blocking`.
template <typename Job>
[[nodiscard]] auto submit_blocking(Job job) {
  return runtime_handle().spawn_blocking(std::move(job));
}

struct RuntimeOptions {
  // Most blocking threads that run at once; more jobs wait in a queue.
  std::size_t max_blocking_threads = 512;
  // How long a blocking thread waits for a job before it ends.
  std::chrono::milliseconds blocking_idle_timeout{10'000};
  // Called once for each blocking thread the runtime starts, for its name.
  // Empty: every blocking thread is named "kiln-blocking".
  std::function<std::string()> thread_name{};
};

// A runtime run by the thread that calls `block_on`, with its own blocking
// pool. Move-only. Destroying it drops queued blocking jobs (their awaiting
// tasks see them cancelled), waits for running jobs to end, joins the
// blocking threads and then destroys every task that has not finished.
class CurrentThreadRuntime {
 public:
  // Builds the runtime; no thread is started yet. Fails with the system's
  // error when the I/O service cannot be set up.
  [[nodiscard]] static std::expected<CurrentThreadRuntime, kiln_error_set::IoError> create(
      RuntimeOptions options = {});

  CurrentThreadRuntime(CurrentThreadRuntime&& other) noexcept;
  CurrentThreadRuntime& operator=(CurrentThreadRuntime&& other) noexcept;
  ~CurrentThreadRuntime();

  // Runs `task` as the root task on the calling thread, together with every
  // task spawned on this runtime, until `task` finishes, and returns its
  // value. Tasks still unfinished then stay on the runtime for the next
  // `block_on`.
  //
  // A root task that ends by throwing is a fault the caller cannot handle:
  // it stops the process with "The root task failed: task panicked: {what}"
  // (see `fatal`), as does a call from a thread that already runs inside a
  // runtime, which would wait on itself.
  template <typename T>
  [[nodiscard]] T block_on(asio::awaitable<T> task) {
    std::optional<std::expected<T, TaskFailure>> outcome;
    bool finished = false;
    asio::co_spawn(handle().get_executor(), detail::store_outcome(std::move(task), &outcome),
                   [&outcome, &finished](std::exception_ptr fault) {
                     if (fault && !outcome) {
                       outcome.emplace(std::unexpect, TaskFailure::from_exception(fault));
                     }
                     finished = true;
                   });
    run_until(finished);
    if (!outcome->has_value()) detail::root_task_failed(outcome->error());
    if constexpr (!std::is_void_v<T>) return std::move(**outcome);
  }

  [[nodiscard]] RuntimeHandle handle() const noexcept;

 private:
  explicit CurrentThreadRuntime(std::shared_ptr<detail::RuntimeCore> core) noexcept;

  // Runs the runtime's handlers on the calling thread until `finished`.
  void run_until(const bool& finished);

  std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace kiln_base
