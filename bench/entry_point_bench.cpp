// What an entry point costs over calling a heap directly, for a 64-byte
// allocate and release pair. Run it from an optimised build:
//
//   entry_point_bench                          the default heap (mimalloc)
//   KILN_ALLOCATOR=system entry_point_bench    the C library heap
//
// "Direct" calls the heap's own functions, "HeapRecord" calls through the
// heap record (an indirect call, as the entry points make for a heap other
// than the default one), "EntryPoints" calls allocate and release, and
// "OperatorNew" adds the replaced global operator new and delete. On a
// shared machine compare the fastest of several repetitions
// (--benchmark_repetitions=15); single runs differ by more than the gaps.
//
// "Interleaved" answers the question directly and holds up better on a busy
// machine: it times short blocks of pairs, direct and through the entry
// points in turn, and keeps the fastest block of each. A block that another
// process interrupted is slow and never the fastest, so the two minima are
// what each pair costs undisturbed; the counters give both per pair and their
// ratio (`entry_over_direct`).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include <benchmark/benchmark.h>
#include <mimalloc.h>

#include "backend.hpp"
#include "kiln_base/allocator.hpp"

namespace {

constexpr std::size_t kSize = 64;
constexpr std::size_t kAlignment = 16;

bool system_selected() {
  return kiln_base::allocator_settings().backend == kiln_base::AllocatorBackend::kSystem;
}

// One pair made with the heap's own functions.
[[gnu::always_inline]] inline void direct_pair(bool system) {
  void* block = system ? std::malloc(kSize) : mi_malloc(kSize);
  benchmark::DoNotOptimize(block);
  if (system) {
    std::free(block);
  } else {
    mi_free(block);
  }
}

// One pair made through the entry points.
[[gnu::always_inline]] inline void entry_pair() {
  void* block = kiln_base::allocate(kSize, kAlignment);
  benchmark::DoNotOptimize(block);
  kiln_base::release(block, kSize, kAlignment);
}

void BM_Direct(benchmark::State& state) {
  const bool system = system_selected();
  state.SetLabel(system ? "malloc/free" : "mi_malloc/mi_free");
  for (auto _ : state) direct_pair(system);
}

void BM_HeapRecord(benchmark::State& state) {
  const kiln_base::allocator::Backend& heap =
      system_selected() ? kiln_base::allocator::system_heap() : kiln_base::allocator::default_heap();
  for (auto _ : state) {
    void* block = heap.allocate(kSize, kAlignment);
    benchmark::DoNotOptimize(block);
    heap.release(block, kSize, kAlignment);
  }
}

void BM_EntryPoints(benchmark::State& state) {
  for (auto _ : state) entry_pair();
}

void BM_OperatorNew(benchmark::State& state) {
  for (auto _ : state) {
    void* block = ::operator new(kSize);
    benchmark::DoNotOptimize(block);
    ::operator delete(block, kSize);
  }
}

// Times `pairs` allocate and release pairs made by `pair`; nanoseconds.
template <typename Pair>
double time_block(int pairs, Pair pair) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < pairs; ++i) pair();
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(stop - start).count();
}

void BM_Interleaved(benchmark::State& state) {
  constexpr int kPairsPerBlock = 256;
  const bool system = system_selected();
  const auto direct = [system] { direct_pair(system); };
  const auto entry = [] { entry_pair(); };
  double fastest_direct = std::numeric_limits<double>::infinity();
  double fastest_entry = fastest_direct;
  bool direct_first = true;
  for (auto _ : state) {
    // The order alternates, so neither side always runs just after the other.
    if (direct_first) {
      fastest_direct = std::min(fastest_direct, time_block(kPairsPerBlock, direct));
      fastest_entry = std::min(fastest_entry, time_block(kPairsPerBlock, entry));
    } else {
      fastest_entry = std::min(fastest_entry, time_block(kPairsPerBlock, entry));
      fastest_direct = std::min(fastest_direct, time_block(kPairsPerBlock, direct));
    }
    direct_first = !direct_first;
  }
  state.SetLabel(system ? "malloc/free" : "mi_malloc/mi_free");
  state.counters["direct_ns"] = fastest_direct / kPairsPerBlock;
  state.counters["entry_ns"] = fastest_entry / kPairsPerBlock;
  state.counters["entry_over_direct"] = fastest_entry / fastest_direct;
}

BENCHMARK(BM_Direct);
BENCHMARK(BM_HeapRecord);
BENCHMARK(BM_EntryPoints);
BENCHMARK(BM_OperatorNew);
BENCHMARK(BM_Interleaved);

}  // namespace

BENCHMARK_MAIN();
