#pragma once
// What the token map's reader (token_map_reader.cpp) and its parallel reading
// of large files (parallel_read.cpp) share: toml++ and the reading of the
// remotes of one parsed document.
//
// toml++ is used header-only: no shared library to load at start-up,
// failures come back as values instead of exceptions, and its TOML writer is
// left out because the layout of the file is ours to write.

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <expected>
#include <optional>
#include <string_view>

#include "kiln_credential/token_map.hpp"
#include "kiln_error_set/error.hpp"

namespace kiln_credential {

template <typename T>
using ReadResult = std::expected<T, kiln_error_set::StringError>;

// The remotes of one parsed document, appended to `map`. Fails with the
// first field that is missing or of the wrong type, named by its place.
[[nodiscard]] ReadResult<void> read_remotes(toml::table& root, TokenMap& map);

// The map read in pieces at once, when `text` is large and its shape lets
// the pieces give exactly what one parse of the whole would; nothing
// otherwise, and nothing when any piece fails (the caller then parses the
// whole text, so that errors and their line numbers are the whole text's).
[[nodiscard]] std::optional<TokenMap> parse_in_parallel(std::string_view text);

}  // namespace kiln_credential
