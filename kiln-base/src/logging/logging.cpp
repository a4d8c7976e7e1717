// The process-wide logging hook: one record behind a reader-writer lock,
// built on first use and never destroyed, so records emitted while the
// process shuts down still find it.

#include "kiln_base/logging.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace kiln_base {
namespace {

struct HookSlot {
  std::shared_mutex lock;
  // Shared so `emit` can take the callback out under the lock and call it
  // after the lock is released.
  std::shared_ptr<const LogCallback> callback;
  std::uint32_t threshold = 0;
};

HookSlot& hook_slot() {
  static HookSlot* const slot = new HookSlot;
  return *slot;
}

}  // namespace

std::uint32_t threshold() {
  HookSlot& slot = hook_slot();
  std::shared_lock lock(slot.lock);
  return slot.threshold;
}

void emit(std::uint32_t level, std::string_view target, std::string_view message) {
  HookSlot& slot = hook_slot();
  std::shared_ptr<const LogCallback> callback;
  {
    std::shared_lock lock(slot.lock);
    callback = slot.callback;
  }
  if (callback) (*callback)(level, target, message);
}

LogHook set_hook(LogHook hook) {
  auto callback = hook.callback ? std::make_shared<const LogCallback>(std::move(hook.callback))
                                : std::shared_ptr<const LogCallback>();
  HookSlot& slot = hook_slot();
  std::unique_lock lock(slot.lock);
  LogHook previous{slot.callback ? *slot.callback : LogCallback(), slot.threshold};
  slot.callback = std::move(callback);
  slot.threshold = hook.threshold;
  return previous;
}

void set_threshold(std::uint32_t threshold) {
  HookSlot& slot = hook_slot();
  std::unique_lock lock(slot.lock);
  slot.threshold = threshold;
}

}  // namespace kiln_base
