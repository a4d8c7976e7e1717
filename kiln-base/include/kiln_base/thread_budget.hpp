#pragma once
// How many threads the process-wide pools get: the thread budget derived
// from the processor count, and the environment variables that override or
// cap it.
//
//   ThreadBudget budget = kiln_base::thread_budget();   // 8 processors: {8, 18, 7}
//   auto workers = kiln_base::thread_count_from_env("KILN_WORKER_THREADS")
//                      .value_or(budget.worker);
//
// The variables are read afresh at every call, never cached. The budget
// itself is a pure function of the processor count and the environment
// (`thread_budget_for`), so its whole table can be checked on any machine.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiln_base {

// Cap on the total of the three budget counts.
inline constexpr std::string_view kMaxThreadsVariable = "KILN_MAX_THREADS";
// Worker threads of the shared runtime.
inline constexpr std::string_view kWorkerThreadsVariable = "KILN_WORKER_THREADS";
// Most blocking threads the shared runtime runs at once.
inline constexpr std::string_view kBlockingThreadsVariable = "KILN_BLOCKING_THREADS";
// Threads of the compute pool.
inline constexpr std::string_view kComputeThreadsVariable = "KILN_COMPUTE_THREADS";

// The three counts of the budget, in this order.
struct ThreadBudget {
  std::size_t worker = 0;
  std::size_t blocking = 0;
  std::size_t compute = 0;

  friend bool operator==(const ThreadBudget&, const ThreadBudget&) = default;
};

// The sizes the shared runtime is built with. A pool whose own variable is
// set takes that value as it is, with no bound and regardless of the cap;
// otherwise it takes the (possibly capped) budget's count.
struct SharedRuntimeSizes {
  std::size_t worker_threads = 0;
  std::size_t max_blocking_threads = 0;

  friend bool operator==(const SharedRuntimeSizes&, const SharedRuntimeSizes&) = default;
};

// Reads one environment variable as Unicode text; nothing when unset or not
// valid Unicode. `read_env` is the real one; tests pass a table.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// Parses a thread count: an optional single "+", then one or more decimal
// digits and nothing else (leading zeros allowed, no "-", no spaces). Nothing
// for text that does not parse, for 2^64 or more, and for 0.
[[nodiscard]] std::optional<std::size_t> parse_thread_count(std::string_view text);

// `parse_thread_count` of the variable `name` in the process environment;
// nothing when it is unset, not valid Unicode, invalid or zero. A rejected
// value is ignored without a message.
[[nodiscard]] std::optional<std::size_t> thread_count_from_env(std::string_view name);

// As `thread_count_from_env`, reading through `environment`.
[[nodiscard]] std::optional<std::size_t> thread_count_from(const EnvironmentReader& environment,
                                                           std::string_view name);

// The budget for `processors` processors (0 counts as 1) under the cap that
// `environment` gives for KILN_MAX_THREADS.
//
// Uncapped: worker = P but at least 2; blocking = 2P + 2 but at most 128;
// compute = P - 1 but at least 2. A cap N below their total T is shared out
// in proportion: each pool gets count * N / T rounded down (at least 2);
// then while the shares exceed N one thread at a time is taken from the
// largest share holding 3 or more, and while they fall short one spare
// thread at a time goes to the largest remainder of the division, each pool
// gaining at most one. Ties go to the later pool in the order worker,
// blocking, compute. Every pool keeps at least 2, even above the cap.
[[nodiscard]] ThreadBudget thread_budget_for(std::size_t processors, const EnvironmentReader& environment);

// `thread_budget_for(processor_count(), read_env)`.
[[nodiscard]] ThreadBudget thread_budget();

// The sizes of the shared runtime for `processors` processors and
// `environment`: KILN_BLOCKING_THREADS, else the budget's blocking count;
// KILN_WORKER_THREADS, else the budget's worker count. Each fallback computes
// the budget afresh.
[[nodiscard]] SharedRuntimeSizes shared_runtime_sizes_for(std::size_t processors,
                                                          const EnvironmentReader& environment);

// The thread count of the compute pool: KILN_COMPUTE_THREADS, else the
// budget's compute count.
[[nodiscard]] std::size_t compute_threads_for(std::size_t processors, const EnvironmentReader& environment);

}  // namespace kiln_base
