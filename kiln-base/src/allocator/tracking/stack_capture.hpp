#pragma once
// Capture of the calling thread's return addresses for an allocation record.
// stack_capture_posix.cpp walks with the C++ runtime's unwinder; a Windows
// file would walk with the system's unwind tables.

#include <cstdint>
#include <span>

#include "kiln_base/allocator.hpp"

namespace kiln_base::allocator {

// Fills `slots` with the return addresses of the calling thread, innermost
// first, leaving out two frames: this function's and its caller's (the
// recording step). Slots the walk does not reach are set to 0. The walk stops
// early at a frame without unwind information, at a zero address, or when a
// step makes no progress. Never allocates through the entry points; never
// fails. Not inlined, so the frames it leaves out are the ones named here.
[[gnu::noinline]] void capture_stack(std::span<std::uint64_t, kAllocationStackSlots> slots) noexcept;

}  // namespace kiln_base::allocator
