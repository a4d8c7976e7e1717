// The asynchronous mutex: arrival order, waiting without blocking the
// thread, exclusion across threads, and the guard.

#include "kiln_base/async_mutex.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiln_base/runtime.hpp"
#include "kiln_testing/async.hpp"

namespace kiln_base {
namespace {

using namespace std::chrono_literals;

using kiln_testing::co_eventually;
using kiln_testing::kPatience;

// Lets every other ready task of the executor run once.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

CurrentThreadRuntime make_runtime() {
  auto runtime = CurrentThreadRuntime::create();
  if (!runtime) throw std::runtime_error("runtime: " + runtime.error().display());
  return std::move(*runtime);
}

asio::awaitable<void> take_turn(AsyncMutex& mutex, int index, std::vector<int>& order) {
  AsyncMutexGuard guard = co_await mutex.lock();
  order.push_back(index);
  // Holding across a suspension lets later waiters run meanwhile, so a
  // mutex that let them in would show it in the order.
  co_await yield_once();
}

TEST(AsyncMutexTest, HandsTheLockOverInArrivalOrder) {
  constexpr int kWaiters = 100;
  CurrentThreadRuntime runtime = make_runtime();
  AsyncMutex mutex;
  std::vector<int> order;

  const bool outcome = runtime.block_on([&]() -> asio::awaitable<bool> {
    AsyncMutexGuard first = co_await mutex.lock();
    for (int index = 0; index < kWaiters; ++index) {
      runtime_handle().spawn(take_turn(mutex, index, order));
    }
    // Every waiter gets to queue up before the lock is released.
    co_await yield_once();
    first.unlock();
    // Handed straight to the oldest waiter: a newcomer finds it taken.
    const bool newcomer_kept_out = !mutex.try_lock().has_value();
    const bool all_served = co_await co_eventually([&] { return order.size() == kWaiters; });
    // The last waiter lets go after its turn, and then nobody holds it.
    const bool freed = co_await co_eventually([&] { return mutex.try_lock().has_value(); });
    co_return newcomer_kept_out&& all_served&& freed;
  }());

  EXPECT_TRUE(outcome);
  std::vector<int> expected(kWaiters);
  for (int index = 0; index < kWaiters; ++index) expected[static_cast<std::size_t>(index)] = index;
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutexTest, AWaitingTaskLeavesItsThreadToOtherTasks) {
  CurrentThreadRuntime runtime = make_runtime();
  AsyncMutex mutex;
  bool waiter_done = false;

  // On one thread: the holder releases only when a third task tells it to,
  // and that task runs only if the waiter did not block the thread.
  const bool outcome = runtime.block_on([&]() -> asio::awaitable<bool> {
    bool release = false;
    auto holder = [](AsyncMutex& locked, bool& go) -> asio::awaitable<void> {
      AsyncMutexGuard guard = co_await locked.lock();
      static_cast<void>(co_await co_eventually([&go] { return go; }));
    };
    auto waiter = [](AsyncMutex& locked, bool& done) -> asio::awaitable<void> {
      AsyncMutexGuard guard = co_await locked.lock();
      done = true;
    };
    runtime_handle().spawn(holder(mutex, release));
    co_await yield_once();
    runtime_handle().spawn(waiter(mutex, waiter_done));
    co_await yield_once();
    const bool waiter_was_waiting = !waiter_done;
    release = true;
    const bool waiter_got_it = co_await co_eventually([&] { return waiter_done; });
    co_return waiter_was_waiting&& waiter_got_it;
  }());

  EXPECT_TRUE(outcome);
}

TEST(AsyncMutexTest, ExcludesTasksOfRuntimesOnDifferentThreads) {
  constexpr int kThreads = 4;
  constexpr int kTasksPerThread = 8;
  constexpr int kRounds = 25;
  AsyncMutex mutex;
  int inside = 0;   // only touched under the mutex
  int counter = 0;  // only touched under the mutex
  std::atomic<int> overlaps = 0;

  auto contend = [](AsyncMutex& locked, int& in, int& count,
                    std::atomic<int>& overlapped) -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      AsyncMutexGuard guard = co_await locked.lock();
      if (in++ != 0) ++overlapped;
      co_await yield_once();
      ++count;
      --in;
    }
  };

  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&] {
      CurrentThreadRuntime runtime = make_runtime();
      runtime.block_on([&]() -> asio::awaitable<void> {
        std::vector<asio::awaitable<void>> tasks;
        int finished = 0;
        auto counted = [](asio::awaitable<void> task, int& done) -> asio::awaitable<void> {
          co_await std::move(task);
          ++done;
        };
        for (int task = 0; task < kTasksPerThread; ++task) {
          runtime_handle().spawn(counted(contend(mutex, inside, counter, overlaps), finished));
        }
        if (!co_await co_eventually([&] { return finished == kTasksPerThread; })) ++failures;
      }());
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kThreads * kTasksPerThread * kRounds);
}

TEST(AsyncMutexTest, AHandOverThatCannotBeDeliveredPassesToTheNextWaiter) {
  AsyncMutex mutex;
  std::optional<AsyncMutexGuard> held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  bool first_acquired = false;
  bool second_acquired = false;
  auto waiter = [](AsyncMutex& locked, bool& acquired) -> asio::awaitable<void> {
    AsyncMutexGuard guard = co_await locked.lock();
    acquired = true;
  };

  // The first waiter queues on a runtime that will not run again.
  auto doomed = std::make_unique<CurrentThreadRuntime>(make_runtime());
  doomed->block_on([&]() -> asio::awaitable<void> {
    runtime_handle().spawn(waiter(mutex, first_acquired));
    co_await yield_once();
  }());

  CurrentThreadRuntime runtime = make_runtime();
  const bool outcome = runtime.block_on([&]() -> asio::awaitable<bool> {
    runtime_handle().spawn(waiter(mutex, second_acquired));
    co_await yield_once();
    // Handed to the first waiter, whose runtime then shuts down with the
    // hand-over still queued.
    held.reset();
    doomed.reset();
    co_return co_await co_eventually([&] { return second_acquired; });
  }());

  EXPECT_TRUE(outcome);
  EXPECT_FALSE(first_acquired);
}

TEST(AsyncMutexGuardTest, ReleasesOnceWhetherUnlockedMovedOrDestroyed) {
  AsyncMutex mutex;
  {
    std::optional<AsyncMutexGuard> guard = mutex.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(guard->owns_lock());
    EXPECT_FALSE(mutex.try_lock().has_value());

    AsyncMutexGuard moved = std::move(*guard);
    EXPECT_FALSE(guard->owns_lock());
    guard.reset();  // the moved-from guard releases nothing
    EXPECT_FALSE(mutex.try_lock().has_value());

    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    std::optional<AsyncMutexGuard> again = mutex.try_lock();
    EXPECT_TRUE(again.has_value());
  }
  // Every guard is gone: the mutex is free.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace kiln_base
