#pragma once
// The number of processors the thread budget is derived from.
// processors_posix.cpp and processors_win.cpp implement it.

#include <cstddef>

namespace kiln_base {

// The larger of the processors the system reports and the processors this
// process may run on, at least 1.
//
// Linux: the online processor count (`sysconf(_SC_NPROCESSORS_ONLN)`) and the
// size of the calling thread's affinity mask (`sched_getaffinity`).
// Windows: `GetSystemInfo`'s processor count (1 when it reports 0) and the
// active processors of every processor group (`GetActiveProcessorCount` with
// `ALL_PROCESSOR_GROUPS`).
//
// Never fails; a source that gives no answer counts as 1.
[[nodiscard]] std::size_t processor_count() noexcept;

}  // namespace kiln_base
