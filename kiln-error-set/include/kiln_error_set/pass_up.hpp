#pragma once
// `pass_up`: hands a failed result's error, unchanged, to the caller. The
// one spelling of "check and return early" for `std::expected`, in plain
// functions and in coroutines alike:
//
//   auto base = base_path(PathCreation::kCreate);
//   if (!base) return kiln_error_set::pass_up(base);
//   ...
//   auto lock = co_await lock_store();
//   if (!lock) co_return kiln_error_set::pass_up(lock);
//
// A function rather than a macro that returns: the early return stays
// visible at the call site, and the same helper serves `return` and
// `co_return`, which no macro can choose between. The error is moved out;
// the result must not be read again.

#include <expected>
#include <utility>

namespace kiln_error_set {

// The error of `result` as an `unexpected`, which converts to any
// `std::expected` whose error type can be made from it.
// REQUIRES: `result` holds an error.
template <typename T, typename E>
[[nodiscard]] std::unexpected<E> pass_up(std::expected<T, E>& result) {
  return std::unexpected<E>(std::move(result.error()));
}

template <typename T, typename E>
[[nodiscard]] std::unexpected<E> pass_up(std::expected<T, E>&& result) {
  return std::unexpected<E>(std::move(result.error()));
}

}  // namespace kiln_error_set
