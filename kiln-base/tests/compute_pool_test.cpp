// The compute pool: all threads at once, named by index, stealing work from
// each other, surviving a failing job, and a build that fails.

#include "kiln_base/compute_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiln_testing/eventually.hpp"

namespace kiln_base {
namespace {

using namespace std::chrono_literals;

using kiln_testing::kPatience;

// Counts events from pool threads and lets the test wait for a number of them.
class Tally {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // True once `count` events happened; false if they did not within `kPatience`.
  bool reach(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

std::unique_ptr<ComputePool> build_pool(std::size_t threads, std::vector<std::size_t>* names = nullptr) {
  auto pool = ComputePool::build(ComputePool::Options{
      .threads = threads,
      .thread_name =
          [names](std::size_t index) {
            if (names) names->push_back(index);
            return "test-compute-" + std::to_string(index);
          },
  });
  if (!pool) throw std::runtime_error("pool: " + pool.error().display());
  return std::move(*pool);
}

TEST(ComputePoolTest, StartsEveryThreadAtOnceNamedByIndex) {
  constexpr std::size_t kThreads = 4;
  std::vector<std::size_t> names;
  auto pool = build_pool(kThreads, &names);
  EXPECT_EQ(pool->thread_count(), kThreads);
  EXPECT_THAT(names, testing::ElementsAre(0u, 1u, 2u, 3u));

  // Each job waits until all four run together: only four live threads can
  // get there.
  Tally arrived;
  Tally left;
  for (std::size_t job = 0; job < kThreads; ++job) {
    pool->spawn([&] {
      arrived.add();
      if (arrived.reach(kThreads)) left.add();
    });
  }
  EXPECT_TRUE(left.reach(kThreads));
}

TEST(ComputePoolTest, IdleThreadsStealJobsQueuedOnABusyThread) {
  auto pool = build_pool(2);
  Tally children;
  Tally parent_done;
  bool children_ran = false;

  // Jobs spawned from a pool thread go to that thread's own queue. The
  // parent then blocks its thread, so only the other thread, by stealing,
  // can run them.
  pool->spawn([&] {
    pool->spawn([&] { children.add(); });
    pool->spawn([&] { children.add(); });
    children_ran = children.reach(2);
    parent_done.add();
  });
  ASSERT_TRUE(parent_done.reach(1));
  EXPECT_TRUE(children_ran);
}

TEST(ComputePoolTest, RunsManyJobsFromInsideAndOutside) {
  auto pool = build_pool(3);
  constexpr int kOuter = 50;
  constexpr int kInner = 20;
  Tally done;
  for (int outer = 0; outer < kOuter; ++outer) {
    pool->spawn([&] {
      for (int inner = 0; inner < kInner; ++inner) pool->spawn([&] { done.add(); });
      done.add();
    });
  }
  EXPECT_TRUE(done.reach(kOuter * (kInner + 1)));
}

TEST(ComputePoolTest, AFailingJobIsReportedAndThePoolGoesOn) {
  auto pool = build_pool(1);
  Tally done;
  testing::internal::CaptureStderr();
  pool->spawn([] { throw std::runtime_error("compute job broke"); });
  pool->spawn([&] { done.add(); });
  const bool later_job_ran = done.reach(1);
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(later_job_ran);
  EXPECT_EQ(written, "A compute job failed: task panicked: compute job broke\n");
}

TEST(ComputePoolTest, ABuildThatCannotStartItsThreadsFails) {
  // No address space holds a stack this large.
  auto pool = ComputePool::build(ComputePool::Options{.threads = 2, .stack_size = std::size_t{1} << 60});
  ASSERT_FALSE(pool.has_value());
  EXPECT_TRUE(pool.error().os_code().has_value());
}

}  // namespace
}  // namespace kiln_base
