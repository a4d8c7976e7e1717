// Windows half of processors.hpp: the processor count of GetSystemInfo and
// the active processors of every processor group. The first stops at the
// calling process's group (at most 64 processors); the second sees them all.

#include "kiln_base/processors.hpp"

#include <windows.h>

#include <algorithm>

namespace kiln_base {

std::size_t processor_count() noexcept {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  const std::size_t reported = info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
  // Zero means the call failed; the reported count is then in charge.
  const std::size_t active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return std::max<std::size_t>({reported, active, 1});
}

}  // namespace kiln_base
