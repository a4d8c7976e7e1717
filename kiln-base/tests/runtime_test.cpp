// Runtimes: `block_on`, `runtime_handle` inside a runtime, blocking work with
// `submit_blocking`, the blocking pool's limits, and shutdown.

#include "kiln_base/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiln_testing/async.hpp"

namespace kiln_base {
namespace {

using namespace std::chrono_literals;

using kiln_testing::co_eventually;
using kiln_testing::kPatience;
using kiln_testing::sleep_for;

// A door that blocking jobs wait at until the test opens it.
class Gate {
 public:
  // The gate never shuts again, so a job that arrives after this passes at once. Several jobs may
  // be waiting, hence the wake-up for all of them.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once open; false if it stayed shut for `kPatience`.
  bool pass() {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock before and after waiting, so neither an early
    // opening nor a spurious wake-up is misread. The time limit turns a gate that nobody opens
    // into a false result instead of a hang.
    return changed_.wait_for(lock, kPatience, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Throws when creation fails, so a test fails with the error's text instead of going on without a
// runtime.
CurrentThreadRuntime make_runtime(RuntimeOptions options = {}) {
  auto runtime = CurrentThreadRuntime::create(std::move(options));
  if (!runtime) throw std::runtime_error("runtime: " + runtime.error().display());
  return std::move(*runtime);
}

TEST(CurrentThreadRuntimeTest, BlockOnReturnsTheRootTasksValue) {
  CurrentThreadRuntime runtime = make_runtime();

  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);

  // Move-only values come out whole.
  std::unique_ptr<std::string> owned =
      runtime.block_on([]() -> asio::awaitable<std::unique_ptr<std::string>> {
        co_return std::make_unique<std::string>("moved");
      }());
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, "moved");

  // A task spawned by one root task and not finished by its end goes on
  // during the next `block_on`.
  int steps = 0;
  // The counter travels as a reference parameter through both coroutines. It lives in the test
  // body, so it is still there when the spawned task resumes under the second call.
  runtime.block_on([](int& count) -> asio::awaitable<void> {
    runtime_handle().spawn([](int& counted) -> asio::awaitable<void> {
      ++counted;
      co_await sleep_for(20ms);
      ++counted;
    }(count));
    co_return;
  }(steps));
  // The spawned task may or may not have started when the root task ends, so this is 0 or 1. The
  // second increment needs a 20 ms timer that the first call does not wait for.
  const int after_first = steps;
  // Driving the runtime for 100 ms leaves ample time for the 20 ms timer, so the count reaches 2.
  runtime.block_on(sleep_for(100ms));
  EXPECT_LE(after_first, 1);
  EXPECT_EQ(steps, 2);
}

TEST(CurrentThreadRuntimeDeathTest, ARootTaskThatThrowsStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CurrentThreadRuntime runtime = make_runtime();
        static_cast<void>(runtime.block_on([]() -> asio::awaitable<int> {
          // The co_return after the throw is never reached, but it makes the lambda a coroutine.
          // Without it the exception would leave the lambda call itself, before block_on had a
          // task to run.
          throw std::runtime_error("root task gave up");
          co_return 0;
        }()));
      },
      testing::ExitedWithCode(101), "The root task failed: task panicked: root task gave up");
}

TEST(CurrentThreadRuntimeTest, RuntimeHandleInsideTheRuntimeIsThatRuntime) {
  CurrentThreadRuntime runtime = make_runtime();
  const RuntimeHandle own = runtime.handle();

  auto [from_task, from_job] = runtime.block_on(
      []() -> asio::awaitable<std::pair<RuntimeHandle, std::expected<RuntimeHandle, TaskFailure>>> {
        RuntimeHandle inside = runtime_handle();
        // A blocking job of the runtime counts as inside it too.
        auto from_blocking = co_await submit_blocking([] { return runtime_handle(); });
        // Hands both handles out so that they are compared on the test's side; the job's handle
        // stays wrapped, since the job could have failed.
        co_return std::pair{inside, std::move(from_blocking)};
      }());
  EXPECT_TRUE(from_task == own);
  EXPECT_EQ(from_task.flavor(), RuntimeFlavor::kCurrentThread);
  ASSERT_TRUE(from_job.has_value()) << from_job.error().display();
  EXPECT_TRUE(*from_job == own);

  // Guards against an equality that holds for unrelated runtimes, which would make the checks
  // above meaningless.
  CurrentThreadRuntime other = make_runtime();
  EXPECT_FALSE(other.handle() == own);
}

TEST(SubmitBlockingTest, RunsTheJobOnAnotherThreadAndHandsBackItsValue) {
  CurrentThreadRuntime runtime = make_runtime();
  // Taken on the thread that calls block_on, to be compared with the id the job reports from its
  // own thread.
  const std::thread::id task_thread = std::this_thread::get_id();

  auto outcome =
      runtime.block_on([]() -> asio::awaitable<std::expected<std::pair<std::thread::id, int>, TaskFailure>> {
        co_return co_await submit_blocking([] { return std::pair{std::this_thread::get_id(), 7}; });
      }());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_NE(outcome->first, task_thread);
  EXPECT_EQ(outcome->second, 7);
}

TEST(SubmitBlockingTest, AJobThatThrowsGivesATaskFailure) {
  CurrentThreadRuntime runtime = make_runtime();
  auto outcome = runtime.block_on([]() -> asio::awaitable<std::expected<int, TaskFailure>> {
    // The return type is spelled out because a body that only throws would be deduced as void, and
    // the outcome would no longer be an expected int.
    co_return co_await submit_blocking([]() -> int { throw std::logic_error("job broke"); });
  }());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_panic());
  EXPECT_EQ(outcome.error().display(), "task panicked: job broke");
  EXPECT_EQ(outcome.error().debug(), R"(TaskFailure { kind: Panicked, message: "job broke" })");
}

TEST(SubmitBlockingTest, CarriesTheSubmittersTaskContextAndOnlyForThatJob) {
  // With one blocking thread, a context left behind by the first job would show up in the second.
  CurrentThreadRuntime runtime = make_runtime(RuntimeOptions{.max_blocking_threads = 1});
  const auto context = std::make_shared<const int>(2024);

  auto [with, without] =
      runtime.block_on([context]() -> asio::awaitable<std::pair<TaskContext, TaskContext>> {
        // The scope ends when this inner lambda returns, before the result is awaited. The job can
        // see the context only if it is taken at submission, not at the co_await.
        auto pending = [&] {
          TaskContextScope scope(context);
          return submit_blocking([] { return current_task_context(); });
        }();
        auto with_context = co_await std::move(pending);
        // Same single blocking thread, submitted without a context.
        auto without_context = co_await submit_blocking([] { return current_task_context(); });
        if (!with_context || !without_context) throw std::runtime_error("job failed");
        co_return std::pair{*with_context, *without_context};
      }());
  // Compares the pointers, so the job must have seen this very object and not merely an equal
  // number.
  EXPECT_EQ(with, context);
  EXPECT_EQ(without, nullptr);
  EXPECT_EQ(current_task_context(), nullptr);
}

TEST(SubmitBlockingTest, TheAwaitingTaskLeavesItsThreadToOtherTasks) {
  CurrentThreadRuntime runtime = make_runtime();
  Gate gate;

  auto outcome = runtime.block_on([&gate]() -> asio::awaitable<std::expected<bool, TaskFailure>> {
    // Only another task on this same thread opens the gate. Were the wait
    // for the job to block the thread, that task would never run and the
    // job would report the gate shut.
    // The opener takes the gate as a parameter: a coroutine keeps its
    // parameters, not the captures of a lambda that is gone by then.
    runtime_handle().spawn([](Gate& door) -> asio::awaitable<void> {
      co_await sleep_for(20ms);
      door.open();
    }(gate));
    // Yields true only if the opener ran during the wait; otherwise the gate gives up after its
    // patience and the job returns false.
    co_return co_await submit_blocking([&gate] { return gate.pass(); });
  }());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome);
}

TEST(BlockingPoolTest, RunsAtMostTheMaximumAtOnceAndQueuesTheRest) {
  // Each call of the naming function adds one, so the final count shows how many threads the pool
  // started.
  std::atomic<int> names_given = 0;
  CurrentThreadRuntime runtime = make_runtime(RuntimeOptions{
      .max_blocking_threads = 2,
      .thread_name = [&names_given] { return "pool-" + std::to_string(names_given++); },
  });
  Gate gate;
  std::atomic<int> running = 0;
  std::atomic<int> most_running = 0;
  std::atomic<int> finished = 0;

  auto job = [&] {
    const int now = ++running;
    int seen = most_running.load();
    // Raises the recorded peak without a lock. A failed exchange reloads the seen value: with now
    // at 2 and seen at 1 it tries to store 2, and if another job has stored 2 meanwhile, the loop
    // ends.
    while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
    }
    const bool passed = gate.pass();
    --running;
    ++finished;
    return passed;
  };

  const bool outcome = runtime.block_on([&]() -> asio::awaitable<bool> {
    std::vector<asio::awaitable<std::expected<bool, TaskFailure>>> pending;
    // The jobs start on submission, not when awaited; the wait for two running ones below depends
    // on that.
    for (int i = 0; i < 6; ++i) pending.push_back(submit_blocking(job));
    const bool two_running = co_await co_eventually([&] { return running.load() == 2; });
    // Give a wrongly started third thread the chance to show itself.
    co_await sleep_for(50ms);
    // No job may have finished yet either: one that gave up at the gate would make room for
    // another, and a count of two would then prove nothing.
    const bool still_two = running.load() == 2 && finished.load() == 0;
    gate.open();
    bool all_passed = true;
    // Awaits every result even after a failure, because the jobs refer to locals of this test.
    for (auto& result : pending) {
      auto passed = co_await std::move(result);
      all_passed = all_passed && passed.has_value() && *passed;
    }
    co_return two_running&& still_two&& all_passed;
  }());
  EXPECT_TRUE(outcome);
  EXPECT_EQ(finished.load(), 6);
  EXPECT_EQ(most_running.load(), 2);
  EXPECT_EQ(names_given.load(), 2);
}

TEST(BlockingPoolTest, AnIdleThreadIsReusedUntilItsIdleTimeEndsIt) {
  struct Case {
    std::string_view name;
    std::chrono::milliseconds idle_timeout;
    int expected_threads;
  };
  // The pause between the two jobs is 100 ms. Against 10 s the first thread is still idle and
  // takes the second job, so one name is given; against 1 ms it has ended, so a second name is
  // needed.
  const Case cases[] = {
      {"long idle time: one thread serves both jobs", 10s, 1},
      {"short idle time: the second job needs a new thread", 1ms, 2},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::atomic<int> names_given = 0;
    CurrentThreadRuntime runtime = make_runtime(RuntimeOptions{
        .blocking_idle_timeout = row.idle_timeout,
        .thread_name = [&names_given] { return "idle-" + std::to_string(names_given++); },
    });
    const bool outcome = runtime.block_on([&]() -> asio::awaitable<bool> {
      auto first = co_await submit_blocking([] { return 1; });
      // Well past the short idle time, well within the long one.
      co_await sleep_for(100ms);
      auto second = co_await submit_blocking([] { return 2; });
      co_return first.has_value() && second.has_value();
    }());
    EXPECT_TRUE(outcome);
    EXPECT_EQ(names_given.load(), row.expected_threads);
  }
}

TEST(RuntimeShutdownTest, QueuedJobsAreCancelledAndNeverRun) {
  Gate gate;
  std::atomic<bool> second_ran = false;
  // Held by pointer so that another thread can destroy the runtime at a chosen moment while this
  // one goes on.
  auto first_runtime =
      std::make_unique<CurrentThreadRuntime>(make_runtime(RuntimeOptions{.max_blocking_threads = 1}));

  // The first job holds the only blocking thread; the second one queues.
  auto second =
      first_runtime->block_on([&]() -> asio::awaitable<asio::awaitable<std::expected<void, TaskFailure>>> {
        // This awaitable is dropped without being awaited; the job is already submitted and keeps
        // the thread busy all the same.
        auto first = submit_blocking([&gate] { static_cast<void>(gate.pass()); });
        // Returns the awaitable itself, not its outcome, so the result can be awaited after this
        // runtime has begun to shut down.
        co_return submit_blocking([&second_ran] { second_ran = true; });
      }());

  // Shutdown drops the queue at once, then waits for the running job, which
  // waits for the gate: shut down on another thread and open the gate once
  // the second job's outcome is in.
  std::thread shutdown([&first_runtime] { first_runtime.reset(); });
  // The first runtime is being destroyed, so the queued job's outcome has to be awaited on another
  // one.
  CurrentThreadRuntime second_runtime = make_runtime();
  auto outcome = second_runtime.block_on(std::move(second));
  // Opening the gate any earlier could free the only blocking thread while the second job is still
  // queued, and that job might then run.
  gate.open();
  // The job and the shutdown thread use locals of this test, so both must be done before it
  // returns.
  shutdown.join();

  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_FALSE(second_ran.load());
}

TEST(RuntimeShutdownTest, WorkForARuntimeThatHasShutDownIsCancelled) {
  std::optional<RuntimeHandle> handle;
  {
    CurrentThreadRuntime gone = make_runtime();
    handle = gone.handle();
  }
  std::atomic<bool> ran = false;
  // The handle outlives its runtime. Submitting through it still gives an awaitable, and the
  // refusal arrives as that awaitable's outcome.
  auto pending = handle->spawn_blocking([&ran] { ran = true; });

  CurrentThreadRuntime runtime = make_runtime();
  auto outcome = runtime.block_on(std::move(pending));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_EQ(outcome.error().display(), "task was cancelled: the runtime's blocking pool has shut down");
  EXPECT_FALSE(ran.load());
}

TEST(RuntimeShutdownTest, UnfinishedTasksAreDestroyedWithTheRuntime) {
  // Set when the suspended task's frame, and the object living in it, goes.
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  struct Sentinel {
    std::shared_ptr<std::atomic<bool>> flag;
    // Runs once per object, so the task builds its sentinel in place; a temporary copy would set
    // the flag while the task is still alive.
    ~Sentinel() { *flag = true; }
  };
  {
    CurrentThreadRuntime runtime = make_runtime();
    runtime.block_on([destroyed]() -> asio::awaitable<void> {
      runtime_handle().spawn([](std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<void> {
        Sentinel sentinel{std::move(flag)};
        co_await sleep_for(std::chrono::hours(1));
      }(destroyed));
      // Lets the spawned task reach its timer.
      co_await sleep_for(1ms);
    }());
    // The one-hour timer cannot have fired, so a flag set by now would mean the frame went before
    // its runtime did.
    EXPECT_FALSE(destroyed->load());
  }
  EXPECT_TRUE(destroyed->load());
}

TEST(RuntimeFaultTest, ADetachedTaskThatThrowsIsReportedAndTheRuntimeGoesOn) {
  CurrentThreadRuntime runtime = make_runtime();
  testing::internal::CaptureStderr();
  const int outcome = runtime.block_on([]() -> asio::awaitable<int> {
    runtime_handle().spawn([]() -> asio::awaitable<void> {
      throw std::runtime_error("detached task broke");
      co_return;
    }());
    // Keeps the root task alive long enough for the detached one to run and throw inside the
    // captured stretch.
    co_await sleep_for(5ms);
    co_return 5;
  }());
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome, 5);
  // An exact match: one line for the one failure, while the root task still returned its 5.
  EXPECT_EQ(written, "A task failed: task panicked: detached task broke\n");
}

TEST(RuntimeFaultDeathTest, BlockOnInsideARuntimeStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The inner runtime is a different one and is idle, yet the call is refused: what counts is that
  // the calling thread is already running a task.
  EXPECT_EXIT(
      {
        CurrentThreadRuntime outer = make_runtime();
        CurrentThreadRuntime inner = make_runtime();
        outer.block_on([&inner]() -> asio::awaitable<void> {
          inner.block_on([]() -> asio::awaitable<void> { co_return; }());
          co_return;
        }());
      },
      testing::ExitedWithCode(101), "Cannot block on a task from inside a runtime");
}

}  // namespace
}  // namespace kiln_base
