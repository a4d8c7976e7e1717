#pragma once
// Test helpers for coroutines: run one task to completion on a fresh
// single-threaded runtime, and wait inside a task for a condition.

#include <chrono>
#include <functional>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kiln_base/runtime.hpp"

namespace kiln_testing {

// How long a test waits for something that should happen at once; reached
// only when the code under test is broken.
inline constexpr auto kPatience = std::chrono::seconds(10);

// Runs `task` as the root task of a new single-threaded runtime and returns
// its value.
template <typename T>
T run(asio::awaitable<T> task) {
  auto runtime = kiln_base::CurrentThreadRuntime::create();
  EXPECT_TRUE(runtime.has_value());
  return runtime->block_on(std::move(task));
}

// Suspends the calling task, a few milliseconds at a time, until `condition`
// holds; false if it still does not after `kPatience`.
inline asio::awaitable<bool> eventually(std::function<bool()> condition) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace kiln_testing
