#pragma once
// A mutex for coroutines: a task that finds it held is suspended, not its
// thread, and the lock is handed over in strict arrival order.
//
//   kiln_base::AsyncMutex mutex;
//
//   asio::awaitable<void> update() {
//     kiln_base::AsyncMutexGuard guard = co_await mutex.lock();
//     ...                    // may co_await; other tasks keep running
//   }                        // released here, on every path
//
// Releasing hands the lock straight to the oldest waiter, which then resumes
// on its own executor; a task that arrives meanwhile queues behind it, even
// when the mutex looks free for a moment. Waiters may belong to different
// executors and threads.
//
// A hand-over that can no longer be delivered (the waiter's runtime shut
// down and destroyed the suspended task) releases the lock again, to the
// next waiter. A task still waiting in the queue, on the other hand, is
// resumed through its runtime's executor when its turn comes: destroy a
// runtime only when none of its tasks waits on a mutex that outlives it.

#include <cstddef>
#include <list>
#include <functional>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

namespace kiln_base {

class AsyncMutex;

// Proof of holding an `AsyncMutex`: move-only, released when destroyed or
// by `unlock`.
class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  ~AsyncMutexGuard();
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;

  // Releases the mutex now; the guard then holds nothing.
  void unlock() noexcept;

  [[nodiscard]] bool owns_lock() const noexcept { return mutex_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}

  AsyncMutex* mutex_;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  // REQUIRES: not held and nobody waiting.
  ~AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends the calling task until the mutex is its own. Never fails; the
  // await throws only where Asio's cancellation of the awaiting task is
  // switched on and the task is cancelled.
  [[nodiscard]] asio::awaitable<AsyncMutexGuard> lock();

  // The guard when the mutex is free and nobody waits; nothing otherwise.
  [[nodiscard]] std::optional<AsyncMutexGuard> try_lock();

 private:
  friend class AsyncMutexGuard;
  using Waiter = std::move_only_function<void(AsyncMutexGuard)>;

  void unlock() noexcept;
  // Queues `waiter`, or hands it the guard at once when the mutex is free.
  void enqueue(Waiter waiter);

  std::mutex state_mutex_;
  bool locked_ = false;
  // A list, not a deque: an empty deque of the C++ library already holds a
  // block of memory, and a mutex nearly always has nobody waiting.
  std::list<Waiter> waiters_;
};

}  // namespace kiln_base
