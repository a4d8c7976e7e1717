#pragma once
// The store as plain blocking calls, for hosts without an asio runtime of
// their own (a command-line tool, a plugin of a synchronous program). Each
// call builds a single-threaded runtime, runs the coroutine form on it and
// returns when it is done; it must not be called from inside a runtime's
// task. A host that already runs asio, or that seeds or reads many tokens,
// uses the coroutine forms (seed.hpp, read.hpp) and keeps its threads free
// while a lock file is awaited. This header does not include asio.
//
//   auto seeded = seed_identity_token_blocking("https://auth.example/repo", "alice", token, {});
//   auto text = read_identity_token_blocking("https://auth.example/repo", "alice");

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kiln_credential/store_error.hpp"
#include "kiln_credential/token_text.hpp"

namespace kiln_credential {

// `store_identity_token` (seed.hpp), run to completion on the calling thread.
[[nodiscard]] std::expected<void, TokenStoreError> seed_identity_token_blocking(
    std::string_view remote, std::string_view user_id, std::string_view token,
    std::vector<std::string> acceptable_root_domains);

// `read_identity_token` (read.hpp), run to completion on the calling thread.
[[nodiscard]] std::expected<TokenText, TokenStoreError> read_identity_token_blocking(
    std::string_view remote, std::string_view user_id);

}  // namespace kiln_credential
