// The asynchronous mutex: a queue of suspended tasks behind a short thread
// mutex that is never held while a task runs.

#include "kiln_base/async_mutex.hpp"

#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace kiln_base {

AsyncMutexGuard::AsyncMutexGuard(AsyncMutexGuard&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)) {}

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutexGuard::~AsyncMutexGuard() { unlock(); }

void AsyncMutexGuard::unlock() noexcept {
  if (AsyncMutex* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return AsyncMutexGuard(this);
}

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  if (std::optional<AsyncMutexGuard> guard = try_lock()) co_return std::move(*guard);

  auto initiation = [this](auto handler) {
    enqueue([handler = std::move(handler)](AsyncMutexGuard guard) mutable {
      // The guard travels with the resumption: if the task can no longer be
      // resumed, destroying the posted work releases the lock to the next.
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), guard = std::move(guard)]() mutable {
        std::move(handler)(std::move(guard));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(AsyncMutexGuard)>(
      std::move(initiation), asio::use_awaitable);
}

void AsyncMutex::enqueue(Waiter waiter) {
  {
    std::lock_guard lock(state_mutex_);
    // Freed between `try_lock` and here, with nobody ahead: take it now.
    if (locked_ || !waiters_.empty()) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    locked_ = true;
  }
  waiter(AsyncMutexGuard(this));
}

void AsyncMutex::unlock() noexcept {
  Waiter next;
  {
    std::lock_guard lock(state_mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the oldest waiter and stays locked, so
    // nobody can take it in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next(AsyncMutexGuard(this));
}

}  // namespace kiln_base
