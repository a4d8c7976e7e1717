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

#include <cstdlib>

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

void BM_Direct(benchmark::State& state) {
  const bool system = system_selected();
  state.SetLabel(system ? "malloc/free" : "mi_malloc/mi_free");
  for (auto _ : state) {
    void* block = system ? std::malloc(kSize) : mi_malloc(kSize);
    benchmark::DoNotOptimize(block);
    if (system) {
      std::free(block);
    } else {
      mi_free(block);
    }
  }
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
  for (auto _ : state) {
    void* block = kiln_base::allocate(kSize, kAlignment);
    benchmark::DoNotOptimize(block);
    kiln_base::release(block, kSize, kAlignment);
  }
}

void BM_OperatorNew(benchmark::State& state) {
  for (auto _ : state) {
    void* block = ::operator new(kSize);
    benchmark::DoNotOptimize(block);
    ::operator delete(block, kSize);
  }
}

BENCHMARK(BM_Direct);
BENCHMARK(BM_HeapRecord);
BENCHMARK(BM_EntryPoints);
BENCHMARK(BM_OperatorNew);

}  // namespace

BENCHMARK_MAIN();
