// Windows half of stack_capture.hpp: RtlCaptureContext for the registers at
// this point, then RtlLookupFunctionEntry and RtlVirtualUnwind frame by
// frame, over the unwind tables that every x64 function carries in its
// image. None of the three allocates, so the walk is safe inside an
// allocation.

#include "stack_capture.hpp"

#include <windows.h>

#include <cstddef>

namespace kiln_base::allocator {
namespace {

// The capture routine and the recording step that called it.
constexpr std::size_t kSkippedFrames = 2;

}  // namespace

void capture_stack(std::span<std::uint64_t, kAllocationStackSlots> slots) noexcept {
  CONTEXT context{};
  ::RtlCaptureContext(&context);
  std::size_t filled = 0;
  // The first frame is this function's own, at the address RtlCaptureContext
  // returned to.
  for (std::size_t seen = 0; filled < slots.size(); ++seen) {
    const DWORD64 ip = context.Rip;
    if (ip == 0) break;
    if (seen >= kSkippedFrames) slots[filled++] = ip;
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(ip, &image_base, nullptr);
    // A frame without unwind information ends the walk.
    if (function == nullptr) break;
    const DWORD64 stack_pointer = context.Rsp;
    void* handler_data = nullptr;
    DWORD64 establisher_frame = 0;
    ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, ip, function, &context, &handler_data,
                       &establisher_frame, nullptr);
    // An unwind step that lands where it started would repeat forever.
    if (context.Rip == ip && context.Rsp == stack_pointer) break;
  }
  // Filling the rest after the walk also keeps this from ending in a tail
  // call, which would take this frame off the stack being walked.
  for (std::size_t slot = filled; slot < slots.size(); ++slot) slots[slot] = 0;
}

}  // namespace kiln_base::allocator
