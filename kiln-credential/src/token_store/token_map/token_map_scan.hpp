#pragma once
// Two readings of the token map's TOML text, which `parse_token_map`
// (token_map.hpp) puts together: a scan of exactly the layout that
// `serialize_token_map` writes, which builds the map straight from the text,
// and the reading through toml++, which takes any TOML and gives the errors.
//
// Nearly every `tokens.toml` was written by a kiln tool, so the scan reads
// it; a file edited by hand, or any text the scan is not sure of, goes to
// toml++. The scan never fails with an error of its own: it either gives the
// map that toml++ gives for the same text or gives nothing.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "kiln_credential/token_map.hpp"
#include "kiln_error_set/error.hpp"

namespace kiln_credential {

// The map that `text` holds when the whole text is in the written layout
// (token_map.hpp): tables, keys and arrays in the writer's order and spacing,
// line feeds only, strings basic or literal with the escapes TOML defines.
// Nothing for any other text, a valid one included; the map is then the one
// toml++ reads, or its error. Pure; allocates only the map.
[[nodiscard]] std::optional<TokenMap> scan_token_map(std::string_view text);

// True when `text` can stand as it is between double quotes: it holds no
// double quote, backslash or control character. The writer's common case.
// Pure.
[[nodiscard]] bool holds_as_basic_string(std::string_view text);

// The length of the leading run of `text` that can stand as it is between
// double quotes (see above): the whole text for the writer's common case,
// the place of the closing quote for the scan's. `non_ascii` is set when
// the run holds a byte above 0x7f, whose UTF-8 is then for the caller to
// check, and left as it is otherwise. Many bytes at a time. Pure.
[[nodiscard]] std::size_t basic_string_run(std::string_view text, bool& non_ascii);

// The map that the TOML `text` holds, read by toml++ (token_map_reader.cpp), with
// the errors that `parse_token_map` states. Pure.
[[nodiscard]] std::expected<TokenMap, kiln_error_set::StringError> parse_token_map_as_toml(
    std::string_view text);

}  // namespace kiln_credential
