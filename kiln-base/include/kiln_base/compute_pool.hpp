#pragma once
// The compute pool: a small work-stealing pool of threads for work that
// keeps a processor busy, and the process-wide instance of it.
//
// Each pool thread has its own queue. A job spawned from a pool thread goes
// to that thread's queue, which the thread works from the newest end; a job
// spawned from elsewhere goes to a shared queue. A thread with nothing of its
// own takes from the shared queue, then steals the oldest job of another
// thread. Idle threads sleep on a condition variable; they do not spin.
//
//   kiln_base::compute_pool().spawn([chunk] { checksum(chunk); });
//
// The process-wide pool has KILN_COMPUTE_THREADS threads (else the thread
// budget's compute count), named "kiln-compute-0", "kiln-compute-1", ...,
// each with a 256 KiB stack. It is normally built in the background as soon
// as the shared runtime exists.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "kiln_error_set/io_error.hpp"

namespace kiln_base {

// Stack size of each thread of the process-wide pool.
inline constexpr std::size_t kComputeStackSize = 256 * 1024;

class ComputePool {
 public:
  using Job = std::move_only_function<void()>;

  struct Options {
    std::size_t threads = 1;
    // Called with each thread's index in the pool (0, 1, ...) for its name.
    std::function<std::string(std::size_t index)> thread_name{};
    // Bytes of stack per thread; 0 leaves the system's default.
    std::size_t stack_size = 0;
  };

  // Starts all the pool's threads at once. Fails with the system's error
  // when one cannot be started (those already started are stopped again).
  [[nodiscard]] static std::expected<std::unique_ptr<ComputePool>, kiln_error_set::IoError> build(
      Options options);

  // Lets running jobs end, drops queued ones and joins every thread.
  // REQUIRES: not called from one of the pool's threads.
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  // Queues `job`; returns at once. A job that throws has its fault written
  // to standard error (see `report_fault`); the pool carries on.
  void spawn(Job job);

  [[nodiscard]] std::size_t thread_count() const noexcept;

 private:
  struct State;
  explicit ComputePool(std::shared_ptr<State> state) noexcept;

  std::shared_ptr<State> state_;
};

// The process-wide pool, built on the first request (or by the shared
// runtime's warm-up task) and never destroyed. Concurrent first callers wait
// for the one build. A pool that cannot be built stops the process with
// "Failed to build compute pool: {error}" (see `fatal`).
[[nodiscard]] ComputePool& compute_pool();

}  // namespace kiln_base
