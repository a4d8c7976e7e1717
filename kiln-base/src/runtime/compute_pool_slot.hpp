#pragma once
// The process-wide compute pool's slot, as the shared runtime's warm-up task
// fills it: without stopping the process on failure.

#include <expected>

#include "kiln_base/compute_pool.hpp"
#include "kiln_error_set/io_error.hpp"

namespace kiln_base::detail {

// The pool in the slot, building it first when the slot is empty. A failed
// build leaves the slot empty, so a later request tries again.
[[nodiscard]] std::expected<ComputePool*, kiln_error_set::IoError> fill_compute_pool_slot();

}  // namespace kiln_base::detail
