// The work-stealing compute pool and the process-wide instance.

#include "kiln_base/compute_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "compute_pool_slot.hpp"
#include "kiln_base/environment.hpp"
#include "kiln_base/fatal.hpp"
#include "kiln_base/processors.hpp"
#include "kiln_base/task_failure.hpp"
#include "kiln_base/thread_budget.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "platform_thread.hpp"

namespace kiln_base {

struct ComputePool::State {
  struct Worker {
    std::mutex mutex;
    std::deque<Job> jobs;
  };

  std::vector<std::unique_ptr<Worker>> workers;
  std::mutex shared_mutex;
  std::deque<Job> shared_jobs;

  // `queued` counts jobs pushed and not yet taken. It is raised under
  // `sleep_mutex` before the wake-up, so a thread that checks it under the
  // same mutex before sleeping cannot miss a job.
  std::mutex sleep_mutex;
  std::condition_variable wake;
  std::size_t queued = 0;
  bool stopping = false;

  std::vector<detail::PlatformThread> threads;

  void push(Job job);
  Job take(std::size_t index);
  void run_worker(std::size_t index);
  void stop();
};

namespace {

// The pool and index of the calling thread, when it is a pool thread.
struct CurrentWorker {
  const void* pool = nullptr;
  std::size_t index = 0;
};

CurrentWorker& current_worker() noexcept {
  thread_local CurrentWorker worker;
  return worker;
}

ComputePool::Job pop_front(std::mutex& mutex, std::deque<ComputePool::Job>& jobs) {
  std::lock_guard lock(mutex);
  if (jobs.empty()) return nullptr;
  ComputePool::Job job = std::move(jobs.front());
  jobs.pop_front();
  return job;
}

}  // namespace

void ComputePool::State::push(Job job) {
  const CurrentWorker& here = current_worker();
  if (here.pool == static_cast<const void*>(this)) {
    Worker& own = *workers[here.index];
    std::lock_guard lock(own.mutex);
    own.jobs.push_back(std::move(job));
  } else {
    std::lock_guard lock(shared_mutex);
    shared_jobs.push_back(std::move(job));
  }
  std::lock_guard lock(sleep_mutex);
  ++queued;
  wake.notify_one();
}

ComputePool::Job ComputePool::State::take(std::size_t index) {
  {
    // Newest first from the own queue: it is what this thread just made,
    // and its data is likely still in this processor's cache.
    Worker& own = *workers[index];
    std::lock_guard lock(own.mutex);
    if (!own.jobs.empty()) {
      Job job = std::move(own.jobs.back());
      own.jobs.pop_back();
      return job;
    }
  }
  if (Job job = pop_front(shared_mutex, shared_jobs)) return job;
  for (std::size_t step = 1; step < workers.size(); ++step) {
    Worker& victim = *workers[(index + step) % workers.size()];
    if (Job job = pop_front(victim.mutex, victim.jobs)) return job;
  }
  return nullptr;
}

void ComputePool::State::run_worker(std::size_t index) {
  current_worker() = CurrentWorker{this, index};
  for (;;) {
    if (Job job = take(index)) {
      {
        std::lock_guard lock(sleep_mutex);
        --queued;
      }
      try {
        job();
      } catch (...) {
        report_fault("A compute job failed", TaskFailure::from_exception(std::current_exception()));
      }
      continue;
    }
    std::unique_lock lock(sleep_mutex);
    // A job counted in `queued` but not found was just taken by another
    // thread, which lowers the count a moment later.
    wake.wait(lock, [this] { return queued > 0 || stopping; });
    if (stopping) return;
  }
}

void ComputePool::State::stop() {
  {
    std::lock_guard lock(sleep_mutex);
    stopping = true;
    wake.notify_all();
  }
  for (auto& thread : threads) thread.join();
}

std::expected<std::unique_ptr<ComputePool>, kiln_error_set::IoError> ComputePool::build(Options options) {
  auto state = std::make_shared<State>();
  const std::size_t count = options.threads == 0 ? 1 : options.threads;
  state->workers.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    state->workers.push_back(std::make_unique<State::Worker>());
  }
  state->threads.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    std::string name =
        options.thread_name ? options.thread_name(index) : fmt::format("kiln-compute-{}", index);
    auto thread = detail::PlatformThread::start(
        detail::ThreadOptions{.name = std::move(name), .stack_size = options.stack_size},
        [raw = state.get(), index] { raw->run_worker(index); });
    if (!thread) {
      state->stop();
      return kiln_error_set::pass_up(thread);
    }
    state->threads.push_back(std::move(*thread));
  }
  return std::unique_ptr<ComputePool>(new ComputePool(std::move(state)));
}

ComputePool::ComputePool(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

ComputePool::~ComputePool() { state_->stop(); }

void ComputePool::spawn(Job job) { state_->push(std::move(job)); }

std::size_t ComputePool::thread_count() const noexcept { return state_->threads.size(); }

namespace {

struct ComputePoolSlot {
  std::mutex mutex;
  ComputePool* pool = nullptr;
};

ComputePoolSlot& compute_pool_slot() {
  // Never destroyed: pool threads may outlive every static destructor.
  static ComputePoolSlot* const slot = new ComputePoolSlot;
  return *slot;
}

}  // namespace

namespace detail {

std::expected<ComputePool*, kiln_error_set::IoError> fill_compute_pool_slot() {
  ComputePoolSlot& slot = compute_pool_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.pool != nullptr) return slot.pool;
  auto built = ComputePool::build(ComputePool::Options{
      .threads = compute_threads_for(processor_count(), read_env),
      .thread_name = [](std::size_t index) { return fmt::format("kiln-compute-{}", index); },
      .stack_size = kComputeStackSize,
  });
  if (!built) return kiln_error_set::pass_up(built);
  slot.pool = built->release();
  return slot.pool;
}

}  // namespace detail

ComputePool& compute_pool() {
  auto pool = detail::fill_compute_pool_slot();
  if (!pool) fatal("Failed to build compute pool", pool.error());
  return **pool;
}

}  // namespace kiln_base
