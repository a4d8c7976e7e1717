// The thread budget and the thread-count variables.

#include "kiln_base/thread_budget.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "kiln_base/environment.hpp"
#include "kiln_base/processors.hpp"

namespace kiln_base {
namespace {

// Turns a processor count and environment variables into thread counts for three pools. Uncapped
// counts come from the processors alone; when their total exceeds a configured cap, they are
// scaled down in proportion, subject to this minimum. A variable for a single pool replaces that
// pool's count after the cap has been applied, so it can take the sum past the cap.
constexpr std::size_t kMinimumPerPool = 2;
constexpr std::size_t kMaximumBlocking = 128;

// Pools in budget order; ties in the sharing-out go to the later one.
constexpr std::size_t kPoolCount = 3;

ThreadBudget uncapped_budget(std::size_t processors) {
  // Zero becomes 1 so that `p - 1` cannot wrap. Eight processors give 8 workers, 18 blocking and 7
  // compute threads; blocking reaches its ceiling at 63.
  const std::size_t p = processors == 0 ? 1 : processors;
  return ThreadBudget{
      .worker = std::max(p, kMinimumPerPool),
      .blocking = std::min(2 * p + 2, kMaximumBlocking),
      .compute = std::max(p - 1, kMinimumPerPool),
  };
}

// Shares `cap` out over the three uncapped counts, which together exceed it.
ThreadBudget share_out(const ThreadBudget& uncapped, std::size_t cap) {
  const std::array<std::size_t, kPoolCount> counts = {uncapped.worker, uncapped.blocking, uncapped.compute};
  const std::size_t total = counts[0] + counts[1] + counts[2];

  std::array<std::size_t, kPoolCount> shares{};
  std::array<std::size_t, kPoolCount> remainders{};
  for (std::size_t pool = 0; pool < kPoolCount; ++pool) {
    // The cap is below the total, so count * cap stays below total * total,
    // far from overflowing for any real processor count.
    const std::size_t scaled = counts[pool] * cap;
    // Budget 8, 18, 7 under a cap of 16 scales to 128, 288, 112 over 33: shares 3, 8, 3 with
    // remainders 29, 24, 13.
    shares[pool] = std::max(scaled / total, kMinimumPerPool);
    remainders[pool] = scaled % total;
  }
  std::size_t sum = shares[0] + shares[1] + shares[2];

  // Raising shares to the minimum can overshoot. Counts 4, 10, 3 under a cap of 7 become 2, 4, 2,
  // and blocking gives one back.
  while (sum > cap) {
    std::optional<std::size_t> largest;
    for (std::size_t pool = 0; pool < kPoolCount; ++pool) {
      if (shares[pool] <= kMinimumPerPool) continue;
      // `>=` lets a later pool win a tie.
      if (!largest || shares[pool] >= shares[*largest]) largest = pool;
    }
    // Every pool is down to its minimum: the budget stays above the cap.
    if (!largest) break;
    --shares[*largest];
    --sum;
  }

  // Rounding down leaves at most two threads over, which go to the largest remainders: 3, 8, 3
  // becomes 4, 9, 3. Clearing a remainder stops its pool from being served twice.
  while (sum < cap) {
    std::size_t largest = 0;
    for (std::size_t pool = 1; pool < kPoolCount; ++pool) {
      if (remainders[pool] >= remainders[largest]) largest = pool;
    }
    if (remainders[largest] == 0) break;
    ++shares[largest];
    remainders[largest] = 0;
    ++sum;
  }

  return ThreadBudget{.worker = shares[0], .blocking = shares[1], .compute = shares[2]};
}

}  // namespace

std::optional<std::size_t> parse_thread_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;

  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap: after 1844674407370955161 a final 5
    // still fits in 64 bits, a 6 does not.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Zero reads as no setting, so callers fall back to the budget.
  if (value == 0 || value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(value);
}

// An unset variable and an unusable value look the same to callers.
std::optional<std::size_t> thread_count_from(const EnvironmentReader& environment, std::string_view name) {
  const std::optional<std::string> text = environment(name);
  if (!text) return std::nullopt;
  return parse_thread_count(*text);
}

std::optional<std::size_t> thread_count_from_env(std::string_view name) {
  return thread_count_from(read_env, name);
}

ThreadBudget thread_budget_for(std::size_t processors, const EnvironmentReader& environment) {
  const ThreadBudget uncapped = uncapped_budget(processors);
  const std::optional<std::size_t> cap = thread_count_from(environment, kMaxThreadsVariable);
  const std::size_t total = uncapped.worker + uncapped.blocking + uncapped.compute;
  if (!cap || total <= *cap) return uncapped;
  return share_out(uncapped, *cap);
}

ThreadBudget thread_budget() { return thread_budget_for(processor_count(), read_env); }

SharedRuntimeSizes shared_runtime_sizes_for(std::size_t processors, const EnvironmentReader& environment) {
  SharedRuntimeSizes sizes;
  const auto blocking = thread_count_from(environment, kBlockingThreadsVariable);
  // The budget is not told about overrides. With 8 processors, a cap of 16 and 20 workers
  // requested, blocking still gets 9.
  sizes.max_blocking_threads = blocking ? *blocking : thread_budget_for(processors, environment).blocking;
  const auto worker = thread_count_from(environment, kWorkerThreadsVariable);
  sizes.worker_threads = worker ? *worker : thread_budget_for(processors, environment).worker;
  return sizes;
}

std::size_t compute_threads_for(std::size_t processors, const EnvironmentReader& environment) {
  const auto compute = thread_count_from(environment, kComputeThreadsVariable);
  return compute ? *compute : thread_budget_for(processors, environment).compute;
}

}  // namespace kiln_base
