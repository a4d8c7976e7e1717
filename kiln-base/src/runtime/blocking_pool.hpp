#pragma once
// The pool of blocking threads that each runtime owns.
//
// A job handed to the pool runs on one of its threads. Threads are started
// on demand, one for each job that finds no idle thread, until `max_threads`
// run at once; further jobs queue until a thread is free. A thread that has
// had nothing to do for `idle_timeout` ends, and a later job starts a new one
// (which gets a new name from the naming function).
//
// The pool knows nothing of results: the runtime wraps each job so that it
// reports its own value, and so that a job destroyed without running reports
// itself cancelled.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "kiln_error_set/error.hpp"
#include "platform_thread.hpp"

namespace kiln_base::detail {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  struct Options {
    std::size_t max_threads = 1;
    std::chrono::milliseconds idle_timeout{10'000};
    // Called once for each thread the pool starts, on the starting thread.
    std::function<std::string()> thread_name{};
    // Called first on each new thread, before it takes a job; the runtime
    // uses it to make itself the thread's current runtime.
    std::function<void()> on_thread_start{};
  };

  explicit BlockingPool(Options options);
  // Shuts the pool down, as `shutdown` does.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. Fails, leaving `job` untouched, when the pool has shut
  // down or when no thread runs and none can be started; the error says why.
  [[nodiscard]] std::expected<void, kiln_error_set::SharedError> submit(Job&& job);

  // Stops taking jobs, destroys the queued ones without running them, waits
  // for running jobs to end and joins every thread. Idempotent.
  // REQUIRES: not called from one of the pool's own threads.
  void shutdown();

 private:
  void run_thread(std::uint64_t id);
  [[nodiscard]] std::expected<void, kiln_error_set::SharedError> start_thread_locked();

  const Options options_;

  std::mutex mutex_;
  std::condition_variable wake_;
  // A list, not a deque, for the reason AsyncMutex gives: the queue is
  // nearly always empty.
  std::list<Job> queue_;
  bool shut_down_ = false;
  std::size_t thread_count_ = 0;
  // Threads waiting for a job and not yet promised one.
  std::size_t idle_ = 0;
  // Wake-ups promised to idle threads and not yet taken.
  std::size_t notified_ = 0;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, PlatformThread> threads_;
  // A thread that ended on its idle timeout cannot join itself; it leaves its
  // handle here for the next one to end, or for `shutdown`, to join.
  PlatformThread last_exited_;
};

}  // namespace kiln_base::detail
