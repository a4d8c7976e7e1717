// POSIX half of processors.hpp, for Linux: the online processors and the
// processors in this thread's affinity mask.

#include "kiln_base/processors.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace kiln_base {

std::size_t processor_count() noexcept {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::size_t reported = online > 0 ? static_cast<std::size_t>(online) : 1;

  // A mask of CPU_SETSIZE processors covers every machine this runs on; a
  // failed query simply leaves the reported count in charge.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::size_t allowed = 1;
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    allowed = static_cast<std::size_t>(std::max(CPU_COUNT(&mask), 1));
  }
  return std::max(reported, allowed);
}

}  // namespace kiln_base
