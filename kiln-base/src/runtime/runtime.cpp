// Runtimes: their construction and shutdown, the calling thread's current
// runtime, the process-wide shared runtime and `runtime_handle`.

#include "kiln_base/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "compute_pool_slot.hpp"
#include "kiln_base/environment.hpp"
#include "kiln_base/fatal.hpp"
#include "kiln_base/processors.hpp"
#include "kiln_base/thread_budget.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "runtime_core.hpp"

namespace kiln_base {
namespace detail {
namespace {

RuntimeCore*& current_runtime_slot() noexcept {
  thread_local RuntimeCore* current = nullptr;
  return current;
}

kiln_error_set::IoError io_error_from(const std::system_error& error) {
  if (error.code().category() == std::system_category()) {
    return kiln_error_set::IoError::from_os(error.code().value());
  }
  return kiln_error_set::IoError::other(error.what());
}

BlockingPool::Options entering(BlockingPool::Options options, RuntimeCore* core) {
  // Blocking threads count as inside their runtime, so work they submit
  // stays on it.
  options.on_thread_start = [core] { current_runtime_slot() = core; };
  return options;
}

}  // namespace

RuntimeCore* current_runtime() noexcept { return current_runtime_slot(); }

CurrentRuntimeScope::CurrentRuntimeScope(RuntimeCore* core) noexcept
    : previous_(std::exchange(current_runtime_slot(), core)) {}

CurrentRuntimeScope::~CurrentRuntimeScope() { current_runtime_slot() = previous_; }

RuntimeCore::RuntimeCore(RuntimeFlavor flavor, BlockingPool::Options pool_options)
    : flavor_(flavor), blocking_pool_(entering(std::move(pool_options), this)) {}

RuntimeCore::~RuntimeCore() { shutdown(); }

std::expected<std::shared_ptr<RuntimeCore>, kiln_error_set::IoError> RuntimeCore::create_current_thread(
    RuntimeOptions options) {
  BlockingPool::Options pool_options{
      .max_threads = options.max_blocking_threads == 0 ? 1 : options.max_blocking_threads,
      .idle_timeout = options.blocking_idle_timeout,
      .thread_name = std::move(options.thread_name),
      .on_thread_start = nullptr,
  };
  try {
    return std::shared_ptr<RuntimeCore>(
        new RuntimeCore(RuntimeFlavor::kCurrentThread, std::move(pool_options)));
  } catch (const std::system_error& error) {
    // The I/O service could not get its descriptors (epoll, eventfd).
    return std::unexpected(io_error_from(error));
  }
}

std::expected<std::shared_ptr<RuntimeCore>, kiln_error_set::IoError> RuntimeCore::create_multi_thread(
    MultiThreadOptions options) {
  BlockingPool::Options pool_options{
      .max_threads = options.max_blocking_threads == 0 ? 1 : options.max_blocking_threads,
      .idle_timeout = options.blocking_idle_timeout,
      .thread_name = options.thread_name,
      .on_thread_start = nullptr,
  };
  std::shared_ptr<RuntimeCore> core;
  try {
    core.reset(new RuntimeCore(RuntimeFlavor::kMultiThread, std::move(pool_options)));
  } catch (const std::system_error& error) {
    return std::unexpected(io_error_from(error));
  }

  core->keep_alive_.emplace(asio::make_work_guard(core->io_));
  const std::size_t count = options.worker_threads == 0 ? 1 : options.worker_threads;
  core->workers_.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    std::string name = options.thread_name ? options.thread_name() : std::string("kiln-worker");
    auto worker = PlatformThread::start(ThreadOptions{.name = std::move(name)},
                                        [raw = core.get()] { raw->run_worker(); });
    if (!worker) {
      core->shutdown();
      return kiln_error_set::pass_up(worker);
    }
    core->workers_.push_back(std::move(*worker));
  }
  return core;
}

void RuntimeCore::run_worker() {
  current_runtime_slot() = this;
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      // A handler threw. The runtime contains it and goes on serving the
      // other tasks.
      report_task_fault(std::current_exception());
    }
  }
}

void RuntimeCore::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  keep_alive_.reset();
  if (!workers_.empty()) {
    io_.stop();
    for (auto& worker : workers_) worker.join();
  }
  // Queued jobs report their cancellation by posting to `io_`, which is
  // harmless now that nothing runs it; their posts are destroyed below.
  blocking_pool_.shutdown();
  io_.destroy_pending_handlers();
}

void report_task_fault(std::exception_ptr fault) noexcept {
  report_fault("A task failed", TaskFailure::from_exception(std::move(fault)));
}

void root_task_failed(const TaskFailure& failure) noexcept { fatal("The root task failed", failure); }

}  // namespace detail

// RuntimeHandle

RuntimeHandle::RuntimeHandle(std::shared_ptr<detail::RuntimeCore> core) noexcept : core_(std::move(core)) {}

RuntimeHandle::executor_type RuntimeHandle::get_executor() const noexcept {
  return core_->io().get_executor();
}

RuntimeFlavor RuntimeHandle::flavor() const noexcept { return core_->flavor(); }

std::expected<void, kiln_error_set::SharedError> RuntimeHandle::submit_job(detail::BlockingJob&& job) const {
  return core_->blocking_pool().submit(std::move(job));
}

// CurrentThreadRuntime

std::expected<CurrentThreadRuntime, kiln_error_set::IoError> CurrentThreadRuntime::create(
    RuntimeOptions options) {
  auto core = detail::RuntimeCore::create_current_thread(std::move(options));
  if (!core) return kiln_error_set::pass_up(core);
  return CurrentThreadRuntime(std::move(*core));
}

CurrentThreadRuntime::CurrentThreadRuntime(std::shared_ptr<detail::RuntimeCore> core) noexcept
    : core_(std::move(core)) {}

CurrentThreadRuntime::CurrentThreadRuntime(CurrentThreadRuntime&& other) noexcept = default;

CurrentThreadRuntime& CurrentThreadRuntime::operator=(CurrentThreadRuntime&& other) noexcept {
  if (this != &other) {
    if (core_) core_->shutdown();
    core_ = std::move(other.core_);
  }
  return *this;
}

CurrentThreadRuntime::~CurrentThreadRuntime() {
  if (core_) core_->shutdown();
}

RuntimeHandle CurrentThreadRuntime::handle() const noexcept { return RuntimeHandle(core_); }

void CurrentThreadRuntime::run_until(const bool& finished) {
  if (detail::current_runtime() != nullptr) {
    fatal("Cannot block on a task from inside a runtime",
          kiln_error_set::StringError("the calling thread already runs a runtime, which would wait "
                                      "on itself"));
  }
  detail::CurrentRuntimeScope scope(core_.get());
  auto& io = core_->io();
  while (!finished) {
    try {
      // The root task holds work on the context until it has finished, so
      // `run_one` returns 0 only once the context was stopped from outside.
      if (io.run_one() == 0) io.restart();
    } catch (...) {
      detail::report_task_fault(std::current_exception());
    }
  }
}

// The shared runtime

namespace {

struct SharedRuntimeSlot {
  std::mutex mutex;
  std::shared_ptr<detail::RuntimeCore> runtime;
};

SharedRuntimeSlot& shared_runtime_slot() {
  // Never destroyed: its threads run until the process ends.
  static SharedRuntimeSlot* const slot = new SharedRuntimeSlot;
  return *slot;
}

std::string next_shared_thread_name() {
  // Numbers are never reused, so a replaced blocking thread is told apart
  // from the one it replaces.
  static std::atomic<std::uint64_t> sequence{0};
  return fmt::format("kiln-asio-{}", sequence.fetch_add(1));
}

asio::awaitable<void> warm_up_compute_pool() {
  // A failure here ends only this task: the slot stays empty, and whoever
  // asks for the pool later meets the fault on their own thread.
  if (auto pool = detail::fill_compute_pool_slot(); !pool) {
    report_fault("Failed to build compute pool", pool.error());
  }
  co_return;
}

}  // namespace

RuntimeHandle runtime_handle() {
  if (detail::RuntimeCore* current = detail::current_runtime()) {
    return RuntimeHandle(current->shared_from_this());
  }

  SharedRuntimeSlot& slot = shared_runtime_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.runtime) return RuntimeHandle(slot.runtime);

  const SharedRuntimeSizes sizes = shared_runtime_sizes_for(processor_count(), read_env);
  auto created = detail::RuntimeCore::create_multi_thread(detail::MultiThreadOptions{
      .worker_threads = sizes.worker_threads,
      .max_blocking_threads = sizes.max_blocking_threads,
      .blocking_idle_timeout = std::chrono::seconds(10),
      .thread_name = next_shared_thread_name,
  });
  if (!created) fatal("Failed to create runtime", created.error());
  slot.runtime = std::move(*created);

  RuntimeHandle handle(slot.runtime);
  handle.spawn(warm_up_compute_pool());
  return handle;
}

}  // namespace kiln_base
