#pragma once
// Waiting in a test for something that another thread or process makes
// true: one patience for every suite, one bounded polling loop.
//
//   ASSERT_TRUE(kiln_testing::eventually([&] { return child_holds_lock(); }));
//
// Tasks on a runtime wait with `co_eventually` (async.hpp), which suspends
// instead of blocking the thread.

#include <chrono>
#include <functional>
#include <thread>

namespace kiln_testing {

// How long a test waits for something that should happen at once; reached
// only when the code under test is broken.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(10);

// How often a waiting test looks again.
inline constexpr std::chrono::milliseconds kPollStep{2};

// Blocks the calling thread, looking every `step`, until `condition` holds;
// false if it still does not after `patience`. `condition` is looked at once
// more at the deadline, so a slow machine costs time, never a false failure.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience = kPatience,
                       std::chrono::milliseconds step = kPollStep) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace kiln_testing
