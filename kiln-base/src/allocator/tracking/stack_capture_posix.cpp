// POSIX half of stack_capture.hpp: _Unwind_Backtrace from the C++ runtime's
// unwinder, which reads the DWARF unwind tables of every loaded object. It
// takes no heap memory from the entry points (the unwinder's own caches, if
// any, come from the C library), so it is safe inside an allocation.

#include "stack_capture.hpp"

#include <unwind.h>

#include <cstddef>

namespace kiln_base::allocator {
namespace {

// The capture routine and the recording step that called it.
constexpr std::size_t kSkippedFrames = 2;

struct Walk {
  std::span<std::uint64_t, kAllocationStackSlots> slots;
  std::size_t filled = 0;
  std::size_t seen = 0;
  _Unwind_Word last_ip = 0;
  _Unwind_Word last_cfa = 0;
};

_Unwind_Reason_Code visit_frame(_Unwind_Context* context, void* argument) {
  auto& walk = *static_cast<Walk*>(argument);
  const _Unwind_Word ip = _Unwind_GetIP(context);
  const _Unwind_Word cfa = _Unwind_GetCFA(context);
  if (ip == 0) return _URC_END_OF_STACK;
  // A frame whose unwinding lands on the same address and stack pointer
  // would repeat forever.
  if (walk.seen > 0 && ip == walk.last_ip && cfa == walk.last_cfa) return _URC_END_OF_STACK;
  walk.last_ip = ip;
  walk.last_cfa = cfa;
  if (walk.seen++ < kSkippedFrames) return _URC_NO_REASON;
  walk.slots[walk.filled++] = ip;
  return walk.filled == walk.slots.size() ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

void capture_stack(std::span<std::uint64_t, kAllocationStackSlots> slots) noexcept {
  Walk walk{.slots = slots};
  _Unwind_Backtrace(visit_frame, &walk);
  // Filling the rest after the walk also keeps the call above from becoming
  // a tail call, which would take this frame off the stack being walked.
  for (std::size_t slot = walk.filled; slot < slots.size(); ++slot) slots[slot] = 0;
}

}  // namespace kiln_base::allocator
