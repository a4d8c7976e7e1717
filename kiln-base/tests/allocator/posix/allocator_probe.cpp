// allocator_probe: a small program linked with the process allocator, which
// allocator_process_test runs as a child with different KILN_ALLOCATOR values
// and working directories, since the allocator's choice is made once per
// process. Each command does a known set of allocations and prints what it
// saw as "name=value" lines on standard output.
//
// With tracking on, a command ends by allocating a block of kSentinelSize
// bytes and waiting until that record is in "allocations.dmp": the writer
// takes records in order, so everything the command did before is on disk by
// then. The waiting and the printing use only system calls and stack buffers,
// so they add no records of their own.

#include <fcntl.h>
#include <unistd.h>

#include <dlfcn.h>
#include <mimalloc.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kiln_base/allocator.hpp"
#include "kiln_base/runtime.hpp"

namespace {

constexpr std::size_t kAlignment = 16;
constexpr std::size_t kFirstSize = 1111;
constexpr std::size_t kZeroedSize = 2222;
constexpr std::size_t kGrowFrom = 100;
constexpr std::size_t kGrowTo = 5000;
constexpr std::size_t kMarkerSize = 5555;
constexpr std::size_t kSentinelSize = 7777;
constexpr std::size_t kThreadBaseSize = 2000;
constexpr std::size_t kFrameLocalSize = 24'000;

// Bounds the wait for the sentinel: 2000 polls of 10 ms.
constexpr int kSentinelPolls = 2000;

void print_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

void print_line(const char* format, ...) {
  std::array<char, 512> line{};
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(line.data(), line.size() - 1, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  std::size_t size = std::min(static_cast<std::size_t>(length), line.size() - 2);
  line[size++] = '\n';
  (void)!::write(STDOUT_FILENO, line.data(), size);
}

void sleep_briefly() {
  timespec pause{0, 10'000'000};
  ::nanosleep(&pause, nullptr);
}

// Reads records from the dump as they arrive and calls `visit` on each, until
// `visit` returns true. False when the dump never shows such a record.
template <typename Visit>
bool scan_dump_until(Visit visit) {
  int fd = -1;
  off_t offset = 0;
  for (int poll = 0; poll < kSentinelPolls; ++poll, sleep_briefly()) {
    if (fd < 0) fd = ::open(kiln_base::kAllocationDumpName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    kiln_base::AllocationRecordBytes bytes{};
    while (::pread(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size())) {
      offset += static_cast<off_t>(bytes.size());
      if (visit(kiln_base::decode_allocation_record(bytes))) {
        ::close(fd);
        return true;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  return false;
}

bool wait_for_sentinel() {
  void* sentinel = kiln_base::allocate(kSentinelSize, kAlignment);
  const bool seen = scan_dump_until([&](const kiln_base::AllocationRecord& record) {
    return record.size == kSentinelSize && record.address == reinterpret_cast<std::uintptr_t>(sentinel);
  });
  print_line("sentinel=%s", seen ? "seen" : "missing");
  return seen;
}

// Prints the symbol of each frame of the marker's record, as
// "marker_frames=<name> <name> ...", "?" for frames without one.
void print_marker_frames(const void* marker) {
  kiln_base::AllocationRecord found;
  const bool seen = scan_dump_until([&](const kiln_base::AllocationRecord& record) {
    if (record.size != kMarkerSize || record.address != reinterpret_cast<std::uintptr_t>(marker)) {
      return false;
    }
    found = record;
    return true;
  });
  if (!seen) return;
  std::array<char, 480> names{};
  std::size_t used = 0;
  for (std::uint64_t frame : found.stack) {
    if (frame == 0) break;
    Dl_info info{};
    // The return address points after the call; one byte back is inside it.
    const bool named = ::dladdr(reinterpret_cast<void*>(frame - 1), &info) != 0 && info.dli_sname != nullptr;
    const int written = std::snprintf(names.data() + used, names.size() - used, "%s%s", used == 0 ? "" : " ",
                                      named ? info.dli_sname : "?");
    if (written < 0 || used + static_cast<std::size_t>(written) >= names.size()) break;
    used += static_cast<std::size_t>(written);
  }
  print_line("marker_frames=%s", names.data());
}

bool heap_is_mimalloc(const void* block) { return mi_is_in_heap_region(block); }

const char* backend_name(kiln_base::AllocatorBackend backend) {
  return backend == kiln_base::AllocatorBackend::kSystem ? "system" : "default";
}

int run_report(bool change_env_first) {
  // Explicit calls, because the compiler may leave out the allocation of a
  // new-expression whose object is never used.
  void* first = ::operator new(sizeof(int));
  if (change_env_first) ::setenv("KILN_ALLOCATOR", "systemtracking", 1);
  void* later = ::operator new(sizeof(int));
  void* plain = std::malloc(64);
  const kiln_base::AllocatorSettings settings = kiln_base::allocator_settings();
  print_line("backend=%s", backend_name(settings.backend));
  print_line("tracking=%d", settings.tracking ? 1 : 0);
  print_line("new_heap=%s", heap_is_mimalloc(later) ? "mimalloc" : "system");
  print_line("malloc_heap=%s", heap_is_mimalloc(plain) ? "mimalloc" : "system");
  std::free(plain);
  ::operator delete(later, sizeof(int));
  ::operator delete(first, sizeof(int));
  if (settings.tracking && !wait_for_sentinel()) return 3;
  return 0;
}

struct alignas(64) Aligned {
  std::array<std::byte, 192> bytes;
};

}  // namespace

// Exported with C names so that their frames are easy to name in the dump.
extern "C" void* probe_marker_allocation();
extern "C" int probe_run_scenario();

extern "C" [[gnu::noinline]] void* probe_marker_allocation() {
  void* block = kiln_base::allocate(kMarkerSize, kAlignment);
  // Keeps this frame from being a tail call into the allocator.
  std::memset(block, 0x5a, 16);
  return block;
}

extern "C" [[gnu::noinline]] int probe_run_scenario() {
  void* first = kiln_base::allocate(kFirstSize, kAlignment);
  print_line("first=%p", first);

  auto* zeroed = static_cast<unsigned char*>(kiln_base::allocate_zeroed(kZeroedSize, kAlignment));
  bool all_zero = true;
  for (std::size_t i = 0; i < kZeroedSize; ++i) all_zero = all_zero && zeroed[i] == 0;
  print_line("zeroed=%p", static_cast<void*>(zeroed));
  print_line("zeroed_is_zero=%d", all_zero ? 1 : 0);

  auto* small = static_cast<unsigned char*>(kiln_base::allocate(kGrowFrom, kAlignment));
  for (std::size_t i = 0; i < kGrowFrom; ++i) small[i] = static_cast<unsigned char>(i);
  auto* grown = static_cast<unsigned char*>(kiln_base::reallocate(small, kGrowFrom, kAlignment, kGrowTo));
  bool kept = grown != nullptr;
  for (std::size_t i = 0; kept && i < kGrowFrom; ++i) kept = grown[i] == static_cast<unsigned char>(i);
  print_line("grow_from=%p", static_cast<void*>(small));
  print_line("grow_to=%p", static_cast<void*>(grown));
  print_line("grow_kept=%d", kept ? 1 : 0);

  void* failed =
      kiln_base::reallocate(grown, kGrowTo, kAlignment, std::numeric_limits<std::size_t>::max() / 2);
  print_line("failed_realloc_null=%d", failed == nullptr ? 1 : 0);

  auto* aligned = new Aligned;
  auto* array = new std::uint32_t[33];
  auto* nothrow = new (std::nothrow) char[77];
  print_line("aligned_new=%p", static_cast<void*>(aligned));
  print_line("array_new=%p", static_cast<void*>(array));
  print_line("nothrow_new=%p", static_cast<void*>(nothrow));

  void* marker = probe_marker_allocation();
  print_line("marker=%p", marker);

  delete aligned;
  delete[] array;
  delete[] nothrow;
  kiln_base::release(grown, kGrowTo, kAlignment);
  kiln_base::release(zeroed, kZeroedSize, kAlignment);
  kiln_base::release(first, kFirstSize, kAlignment);
  kiln_base::release(marker, kMarkerSize, kAlignment);

  if (!wait_for_sentinel()) return 3;
  print_marker_frames(marker);
  return 0;
}

namespace {

// Several threads allocate and release at once; thread i uses blocks of
// kThreadBaseSize + i bytes so its records can be told apart.
int run_threads(int thread_count, int rounds) {
  std::vector<std::thread> threads;
  for (int index = 0; index < thread_count; ++index) {
    threads.emplace_back([index, rounds] {
      const std::size_t size = kThreadBaseSize + static_cast<std::size_t>(index);
      for (int round = 0; round < rounds; ++round) {
        void* block = kiln_base::allocate(size, kAlignment);
        kiln_base::release(block, size, kAlignment);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return wait_for_sentinel() ? 0 : 3;
}

// A task that keeps kFrameLocalSize bytes across a suspension, so that they
// live in its coroutine frame, which the runtime makes. Gives their address.
asio::awaitable<std::uintptr_t> hold_bytes_in_frame() {
  std::array<unsigned char, kFrameLocalSize> bytes{};
  bytes[0] = 1;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  bytes[kFrameLocalSize - 1] = bytes[0];
  co_return reinterpret_cast<std::uintptr_t>(bytes.data());
}

// Runs that task on a runtime, then prints whether an allocation in the dump
// holds its bytes: "frame_recorded=1" when the frame went through the
// entry points.
int run_coroutine() {
  std::uintptr_t bytes = 0;
  {
    auto runtime = kiln_base::CurrentThreadRuntime::create();
    if (!runtime) return 4;
    bytes = runtime->block_on(hold_bytes_in_frame());
  }
  if (!wait_for_sentinel()) return 3;
  // Every record made before the sentinel is in the file now.
  bool recorded = false;
  (void)scan_dump_until([&](const kiln_base::AllocationRecord& record) {
    if (record.size == kSentinelSize) return true;
    recorded =
        recorded || (record.size != std::numeric_limits<std::uint64_t>::max() && record.address <= bytes &&
                     bytes + kFrameLocalSize <= record.address + record.size);
    return false;
  });
  print_line("frame_recorded=%d", recorded ? 1 : 0);
  return 0;
}

// Allocates and releases in a loop without waiting for the dump, for
// directories where none can be written.
int run_churn() {
  std::vector<std::vector<int>> blocks;
  for (int round = 0; round < 2000; ++round) {
    blocks.emplace_back(static_cast<std::size_t>(round % 50 + 1), round);
    if (blocks.size() > 20) blocks.erase(blocks.begin());
  }
  print_line("churn=done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "report") return run_report(/*change_env_first=*/false);
  if (command == "report-after-change") return run_report(/*change_env_first=*/true);
  if (command == "scenario") {
    // Kept as a real call (not a tail call), so that main stays on the
    // recorded stacks of the scenario's blocks.
    const volatile int status = probe_run_scenario();
    return status;
  }
  if (command == "threads" && argc > 3) return run_threads(std::atoi(argv[2]), std::atoi(argv[3]));
  if (command == "churn") return run_churn();
  if (command == "coroutine") return run_coroutine();
  constexpr std::string_view kUsage =
      "usage: allocator_probe report|report-after-change|scenario|threads N K|churn|coroutine\n";
  (void)!::write(STDERR_FILENO, kUsage.data(), kUsage.size());
  return 2;
}
