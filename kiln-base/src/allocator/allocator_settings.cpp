// How a KILN_ALLOCATOR value maps to allocator settings (allocator.hpp). Part
// of kiln_base, not of the allocator itself, so that any program can show or
// check what a value would select.

#include "kiln_base/allocator.hpp"

#include <cstring>

namespace kiln_base {

AllocatorSettings parse_allocator_settings(const char* value) noexcept {
  AllocatorSettings settings;
  if (value == nullptr) return settings;
  // strstr is case-sensitive on purpose: "SYSTEM" and "Tracking" select
  // nothing, like any other unknown value.
  if (std::strstr(value, "system") != nullptr) settings.backend = AllocatorBackend::kSystem;
  settings.tracking = std::strstr(value, "tracking") != nullptr;
  return settings;
}

}  // namespace kiln_base
