#pragma once
// The recording step of allocation tracking: turns allocator events into
// AllocationRecords and hands them to the tracker's writer thread, which
// appends them to "allocations.dmp". The entry points call it only when
// tracking is on.
//
// The tracker (its record queue, writer thread and time base) starts at the
// first recorded event. Each thread has a recording guard: while it is set,
// nothing the thread allocates or releases is recorded. The step sets it for
// its own duration, which keeps the tracker's allocations (queue storage, the
// thread, its start-up) out of the dump and stops recursion; the writer
// thread keeps it set for its whole life.

#include <cstdint>
#include <span>

namespace kiln_base::allocator {

struct TrackedEvent {
  const void* address;
  std::uint64_t size;  // kReleasedSize for a release
};

// Records `events` (one, or the release and allocation of a reallocation)
// with one captured call stack, each with its own time. Never blocks on the
// file: the queue is unbounded. Drops the events silently when the writer has
// ended or memory for the queue runs out. Not inlined: the stack capture
// leaves out exactly this frame and its own.
[[gnu::noinline]] void record_events(std::span<const TrackedEvent> events) noexcept;

}  // namespace kiln_base::allocator
