#pragma once
// The blocking form of a store coroutine: a single-threaded runtime made for
// the one call, and the coroutine run on it to the end.

#include <expected>
#include <utility>

#include <asio/awaitable.hpp>

#include "kiln_base/runtime.hpp"
#include "kiln_credential/store_error.hpp"

namespace kiln_credential {

template <typename T>
[[nodiscard]] std::expected<T, TokenStoreError> run_blocking(
    asio::awaitable<std::expected<T, TokenStoreError>> task) {
  auto runtime = kiln_base::CurrentThreadRuntime::create();
  if (!runtime) {
    return std::unexpected(TokenStoreError::wrap(std::move(runtime.error()), "Failed building the Runtime"));
  }
  return runtime->block_on(std::move(task));
}

}  // namespace kiln_credential
