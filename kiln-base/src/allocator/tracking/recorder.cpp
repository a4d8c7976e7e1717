// The tracker behind recorder.hpp: a mutex-guarded list of records that
// allocating threads append to, and one writer thread that takes the whole
// list at a time and writes each record to the dump as its own 96-byte write.
//
// Producers hold the mutex only to append, and the writer only to swap the
// list out, never while writing; an allocating thread therefore waits at
// most for another append, never for the disk. The two lists trade places on
// every swap, so after warm-up an append rarely allocates.

#include "recorder.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "dump_file.hpp"
#include "kiln_base/allocator.hpp"
#include "stack_capture.hpp"

namespace kiln_base::allocator {
namespace {

// Set while this thread must not record: inside the recording step, and for
// the whole life of the writer thread.
constinit thread_local bool t_recording_guard = false;

struct Tracker {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<AllocationRecord> waiting;  // guarded by mutex
  bool writer_ended = false;              // guarded by mutex
};

void write_records(Tracker* tracker) noexcept {
  t_recording_guard = true;
  std::optional<DumpFile> file = open_dump_file();
  if (!file) {
    // Without a file there is nothing to do with records; say so to the
    // producers so they drop them instead of queueing forever.
    std::lock_guard lock(tracker->mutex);
    tracker->writer_ended = true;
    std::vector<AllocationRecord>().swap(tracker->waiting);
    return;
  }
  std::vector<AllocationRecord> batch;
  for (;;) {
    {
      std::unique_lock lock(tracker->mutex);
      tracker->arrived.wait(lock, [tracker] { return !tracker->waiting.empty(); });
      batch.swap(tracker->waiting);
    }
    for (const AllocationRecord& record : batch) {
      // A failed write loses this record only; the next one is tried anew.
      (void)write_dump_bytes(*file, encode_allocation_record(record));
    }
    batch.clear();
  }
}

// Runs once, with the calling thread's guard set, so nothing it allocates is
// recorded. Null when even the tracker cannot be allocated.
Tracker* start_tracker() noexcept {
  auto* tracker = new (std::nothrow) Tracker;
  if (tracker == nullptr) return nullptr;
  try {
    // The thread is never joined: it writes until the process ends.
    std::thread(write_records, tracker).detach();
  } catch (const std::system_error&) {
    tracker->writer_ended = true;
  } catch (const std::bad_alloc&) {
    tracker->writer_ended = true;
  }
  return tracker;
}

Tracker* started_tracker() noexcept {
  // Never destroyed: records may arrive until the very end of the process.
  static Tracker* const tracker = start_tracker();
  return tracker;
}

// Microseconds since the first call, truncated; the base comes from the
// monotonic clock, so time never runs backwards.
std::uint64_t elapsed_microseconds() noexcept {
  static const auto base = std::chrono::steady_clock::now();
  const auto now = std::chrono::steady_clock::now();
  if (now <= base) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - base).count());
}

void enqueue(Tracker& tracker, const AllocationRecord& record) noexcept {
  bool was_empty = false;
  {
    std::lock_guard lock(tracker.mutex);
    if (tracker.writer_ended) return;
    try {
      tracker.waiting.push_back(record);
    } catch (const std::bad_alloc&) {
      return;
    }
    was_empty = tracker.waiting.size() == 1;
  }
  // The writer sleeps only on an empty list, so only the first record after
  // a swap needs to wake it.
  if (was_empty) tracker.arrived.notify_one();
}

}  // namespace

void record_events(std::span<const TrackedEvent> events) noexcept {
  if (t_recording_guard) return;
  t_recording_guard = true;
  Tracker* tracker = started_tracker();
  if (tracker != nullptr) {
    AllocationRecord record;
    capture_stack(record.stack);
    for (const TrackedEvent& event : events) {
      record.time_us = elapsed_microseconds();
      record.address = reinterpret_cast<std::uintptr_t>(event.address);
      record.size = event.size;
      enqueue(*tracker, record);
    }
  }
  t_recording_guard = false;
}

}  // namespace kiln_base::allocator
