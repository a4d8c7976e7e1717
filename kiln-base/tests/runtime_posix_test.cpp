// What the operating system sees of the runtimes on Linux: the names and
// stacks of their threads, the shared runtime's creation, and a runtime
// lookup inside a runtime that touches neither the shared runtime nor the
// environment.
//
// The shared runtime exists once per process, so the tests that watch it
// being created run in a fresh process of their own (a death test in the
// "threadsafe" style re-runs this binary for just that test).

#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiln_base/compute_pool.hpp"
#include "kiln_base/runtime.hpp"
#include "kiln_base/thread_budget.hpp"
#include "kiln_testing/eventually.hpp"
#include "kiln_testing/fixtures.hpp"

namespace {

// Every lookup of a variable whose name starts with "KILN_", made through
// `getenv` anywhere in this process.
std::atomic<int>& kiln_variable_reads() {
  static std::atomic<int> reads = 0;
  return reads;
}

}  // namespace

// Stands in for the C library's getenv in this test binary, so the tests can
// tell whether a code path reads the kiln variables. Same result: a scan of
// the environment.
extern "C" char* getenv(const char* name) noexcept {
  const std::string_view wanted(name);
  if (wanted.starts_with("KILN_")) ++kiln_variable_reads();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.size() > wanted.size() && text.starts_with(wanted) && text[wanted.size()] == '=') {
      return *entry + wanted.size() + 1;
    }
  }
  return nullptr;
}

namespace kiln_base {
namespace {

using namespace std::chrono_literals;

using kiln_testing::kPatience;

// The names of this process's threads that start with `prefix`.
std::multiset<std::string> thread_names_starting_with(std::string_view prefix) {
  std::multiset<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string comm =
        kiln_testing::read_file(std::string("/proc/self/task/") + entry->d_name + "/comm");
    const std::string name = comm.ends_with('\n') ? comm.substr(0, comm.size() - 1) : comm;
    if (name.starts_with(prefix)) names.insert(name);
  }
  ::closedir(tasks);
  return names;
}

// Polls the thread list until its names with `prefix` are `expected`, and
// returns the names last seen. A new thread carries its creator's name until
// it names itself, so the list may take a moment to settle.
std::multiset<std::string> wait_for_thread_names(std::string_view prefix,
                                                 const std::multiset<std::string>& expected) {
  std::multiset<std::string> names;
  kiln_testing::eventually([&] {
    names = thread_names_starting_with(prefix);
    return names == expected;
  });
  return names;
}

std::string current_thread_name() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

std::size_t current_stack_size() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
  std::size_t size = 0;
  ::pthread_attr_getstacksize(&attributes, &size);
  ::pthread_attr_destroy(&attributes);
  return size;
}

// Collects what went wrong in a child process, then ends it: status 0 when
// nothing did, otherwise 1 after writing the problems to standard error.
class ChildReport {
 public:
  void expect(bool holds, std::string_view problem) {
    if (!holds) problems_ += std::string(problem) + '\n';
  }
  [[noreturn]] void finish() {
    std::fputs(problems_.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(problems_.empty() ? 0 : 1);
  }

 private:
  std::string problems_;
};

std::string joined(const std::multiset<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += name + ' ';
  return text;
}

void check_shared_runtime_creation() {
  ChildReport report;
  kiln_base::set_env("KILN_WORKER_THREADS", "2");
  kiln_base::set_env("KILN_COMPUTE_THREADS", "3");
  report.expect(thread_names_starting_with("kiln-").empty(), "kiln threads before the first call");

  const RuntimeHandle shared = runtime_handle();
  report.expect(shared.flavor() == RuntimeFlavor::kMultiThread, "shared runtime not multi-thread");
  report.expect(runtime_handle() == shared, "a second call gave another runtime");

  // The workers are the first threads it starts.
  const std::multiset<std::string> expected_workers = {"kiln-asio-0", "kiln-asio-1"};
  const auto workers = wait_for_thread_names("kiln-asio-", expected_workers);
  report.expect(workers == expected_workers, "worker names: " + joined(workers));

  // A task of the shared runtime finds it, and its blocking job runs on the
  // third thread the runtime starts.
  std::promise<std::pair<bool, std::string>> seen;
  shared.spawn(
      [](RuntimeHandle expected, std::promise<std::pair<bool, std::string>>& out) -> asio::awaitable<void> {
        const bool same = runtime_handle() == expected;
        auto name = co_await submit_blocking([] { return current_thread_name(); });
        out.set_value({same, name ? *name : name.error().display()});
      }(shared, seen));
  auto from_task = seen.get_future();
  if (from_task.wait_for(kPatience) == std::future_status::ready) {
    const auto [same, name] = from_task.get();
    report.expect(same, "runtime_handle inside a shared-runtime task gave another runtime");
    report.expect(name == "kiln-asio-2", "blocking thread name: " + name);
  } else {
    report.expect(false, "the shared runtime's task never finished");
  }

  // The warm-up task builds the compute pool without being asked.
  const std::multiset<std::string> expected_compute = {"kiln-compute-0", "kiln-compute-1", "kiln-compute-2"};
  const auto compute = wait_for_thread_names("kiln-compute-", expected_compute);
  report.expect(compute == expected_compute, "compute names: " + joined(compute));
  report.expect(compute_pool().thread_count() == 3, "compute pool size");

  std::promise<std::pair<std::string, std::size_t>> job_seen;
  compute_pool().spawn([&job_seen] { job_seen.set_value({current_thread_name(), current_stack_size()}); });
  auto from_job = job_seen.get_future();
  if (from_job.wait_for(kPatience) == std::future_status::ready) {
    const auto [name, stack] = from_job.get();
    report.expect(name.starts_with("kiln-compute-"), "compute job ran on " + name);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer enlarges every stack a thread is created with for its
    // own use; the size asked for is still far below the 8 MiB default.
    report.expect(stack >= kComputeStackSize && stack < 4 * kComputeStackSize,
                  "compute stack size " + std::to_string(stack));
#else
    report.expect(stack == kComputeStackSize, "compute stack size " + std::to_string(stack));
#endif
  } else {
    report.expect(false, "the compute job never ran");
  }
  report.finish();
}

TEST(SharedRuntimePosixDeathTest, IsCreatedOnceWithNumberedThreadsAndWarmsUpTheComputePool) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_shared_runtime_creation(), testing::ExitedWithCode(0), "");
}

void check_lookup_inside_current_thread_runtime() {
  ChildReport report;
  auto runtime = CurrentThreadRuntime::create();
  if (!runtime) report.expect(false, "no runtime: " + runtime.error().display());
  if (!runtime) report.finish();
  const RuntimeHandle own = runtime->handle();

  kiln_variable_reads() = 0;
  auto seen = runtime->block_on([]() -> asio::awaitable<std::pair<RuntimeHandle, bool>> {
    RuntimeHandle from_task = runtime_handle();
    auto from_job = co_await submit_blocking([] { return runtime_handle(); });
    co_return std::pair{from_task, from_job.has_value() && *from_job == from_task};
  }());
  const int reads = kiln_variable_reads().load();

  report.expect(seen.first == own, "runtime_handle inside the runtime gave another runtime");
  report.expect(seen.second, "runtime_handle inside its blocking job gave another runtime");
  report.expect(reads == 0, "kiln variables read: " + std::to_string(reads));
  // The count does see our reads: the budget reads KILN_MAX_THREADS.
  static_cast<void>(thread_budget());
  report.expect(kiln_variable_reads().load() > reads, "reads of kiln variables go unseen");
  report.expect(thread_names_starting_with("kiln-asio-").empty(), "a shared runtime was created");
  report.expect(thread_names_starting_with("kiln-compute-").empty(), "a compute pool was built");
  report.finish();
}

TEST(RuntimeHandlePosixDeathTest, InsideACurrentThreadRuntimeTouchesNoSharedState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_lookup_inside_current_thread_runtime(), testing::ExitedWithCode(0), "");
}

TEST(RuntimeThreadNamesPosixTest, BlockingThreadsCarryTheNamesTheNamingFunctionGives) {
  struct Case {
    std::string given;
    std::string seen;
  };
  const Case cases[] = {
      {"lock-waiter", "lock-waiter"},
      // Linux keeps the first 15 bytes.
      {"kiln-a-very-long-thread-name", "kiln-a-very-lon"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.given);
    auto runtime =
        CurrentThreadRuntime::create(RuntimeOptions{.thread_name = [name = row.given] { return name; }});
    ASSERT_TRUE(runtime.has_value());
    auto name = runtime->block_on([]() -> asio::awaitable<std::expected<std::string, TaskFailure>> {
      co_return co_await submit_blocking([] { return current_thread_name(); });
    }());
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, row.seen);
  }
}

}  // namespace
}  // namespace kiln_base
