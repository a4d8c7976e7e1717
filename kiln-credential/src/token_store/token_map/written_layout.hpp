#pragma once
// A tokens.toml text kept as it is, with the places of its remotes and
// token tables, so that filing one token changes the text where the writer
// would have changed it instead of building the whole map and writing all
// of it anew: what a seed does to a large map.
//
// Only a text that is exactly what `serialize_token_map` writes for the map
// it holds has a layout here, and only when every string in it is a basic
// string without escapes (URLs, user ids, Base64 and domain names always
// are). For such a text, writing the map it holds gives the text back byte
// for byte, so a table written by the writer's own code in place of another
// leaves the text that writing the changed map would give. Every other text
// is read into a TokenMap and written by the writer.
//
// token_map_scan.cpp finds the layout; token_map_writer.cpp files a token.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln_credential/token_map.hpp"
#include "kiln_error_set/error.hpp"

namespace kiln_credential {

// Bytes of a text, by offset: a store file is at most 64 MiB.
struct TextSpan {
  std::uint32_t begin = 0;
  std::uint32_t size = 0;

  [[nodiscard]] std::string_view in(std::string_view text) const { return text.substr(begin, size); }
};

struct WrittenLayout {
  // One [[remotes.token]] table.
  struct Token {
    TextSpan user_id;  // the texts, without their quotes
    TextSpan sealed;
    std::uint32_t begin = 0;  // at "[[remotes.token]]"
    std::uint32_t end = 0;    // past the table's last line feed
    // Where the refresh token's text begins, 0 when the table has none. It
    // is the table's last line, so the text ends at the quote before `end`.
    std::uint32_t refresh = 0;
  };
  // One [[remotes]] table with its token tables.
  struct Remote {
    TextSpan remote;
    std::uint32_t end = 0;         // past its last line feed
    std::uint32_t tokens_end = 0;  // one past its last token in `tokens`
  };
  std::vector<Remote> remotes;
  std::vector<Token> tokens;  // every remote's, in the text's order
};

// The layout of `text` when it has one (see above); nothing otherwise. The
// strings' UTF-8 is checked, so a text with a layout is valid UTF-8 all
// through. Pure.
[[nodiscard]] std::optional<WrittenLayout> find_written_layout(std::string_view text);

// Files `token` under `remote` in `text`, whose layout is `layout`, as
// `file_identity_token` (seed.hpp) files it in the map that `text` holds:
// afterwards `text` is what `serialize_token_map` writes for the changed
// map, and `layout` no longer fits it. Fails, leaving `text` as it was, with
// the writer's error when a text that comes in is not UTF-8.
[[nodiscard]] std::expected<void, kiln_error_set::StringError> file_in_written_text(
    std::string& text, const WrittenLayout& layout, std::string_view remote, IdentityToken token);

}  // namespace kiln_credential
