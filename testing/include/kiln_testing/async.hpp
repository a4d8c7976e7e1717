#pragma once
// Test helpers for coroutines: run one task to completion on a fresh
// single-threaded runtime, and wait inside a task for a condition (the
// suspending form of `eventually`, eventually.hpp).

#include <chrono>
#include <functional>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kiln_base/runtime.hpp"
#include "kiln_testing/eventually.hpp"

namespace kiln_testing {

// Runs `task` as the root task of a new single-threaded runtime made with
// `options` and returns its value.
template <typename T>
T run(asio::awaitable<T> task, kiln_base::RuntimeOptions options = {}) {
  auto runtime = kiln_base::CurrentThreadRuntime::create(std::move(options));
  EXPECT_TRUE(runtime.has_value());
  return runtime->block_on(std::move(task));
}

// Suspends the calling task for `duration`; other tasks of its runtime go on.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Suspends the calling task, looking every `kPollStep`, until `condition`
// holds; false if it still does not after `kPatience`. The task's runtime
// keeps running other tasks meanwhile.
inline asio::awaitable<bool> co_eventually(std::function<bool()> condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return condition();
    co_await sleep_for(kPollStep);
  }
  co_return true;
}

}  // namespace kiln_testing
