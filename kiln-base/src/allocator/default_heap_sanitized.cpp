// The default heap of backend.hpp in builds with a sanitizer: the system heap,
// which the sanitizer's runtime replaces with its own. AddressSanitizer can
// only check blocks it hands out, LeakSanitizer only scans its own blocks for
// pointers, and ThreadSanitizer cannot see mimalloc's internal hand-offs
// between threads; serving the default heap from mimalloc would blind all
// three. Selection, tracking and the entry points run unchanged.

#include "backend.hpp"

namespace kiln_base::allocator {

const Backend& default_heap() noexcept { return system_heap(); }

void configure_default_heap() noexcept {}

}  // namespace kiln_base::allocator
