// The token map's writer: the fixed layout of tokens.toml that every kiln
// tool reads and writes (token_map.hpp describes it byte for byte), for a
// whole map and for one token filed into a text already written
// (written_layout.hpp).

#include "kiln_credential/token_map.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kiln_base/utf8.hpp"
#include "kiln_credential/token_lookup.hpp"
#include "token_map/token_map_scan.hpp"
#include "token_map/written_layout.hpp"

namespace kiln_credential {
namespace {

using kiln_error_set::StringError;

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// Appends `before`, then `text` as a TOML string in the first form that
// holds it as it is: basic, then literal, then basic with escapes. Tabs
// count as control characters here although TOML allows them raw, so that
// every text with one gets the same, visible form. False when `text` is not
// UTF-8, which no form holds (part of it may have been appended then).
//
// The fixed text between two strings goes in as `before` of the second:
// one step for the piece, the quotes and the text in the common case.
[[nodiscard]] bool write_string(std::string& out, std::string_view before, std::string_view text) {
  bool non_ascii = false;
  if (basic_string_run(text, non_ascii) == text.size()) {
    if (non_ascii && !kiln_base::is_valid_utf8(text)) return false;
    // The size handed to the callback is not used: the C++ library of
    // GCC 12 hands over the grown capacity there instead of the size asked.
    const std::size_t at = out.size();
    const std::size_t size = at + before.size() + text.size() + 2;
    out.resize_and_overwrite(size, [&](char* data, std::size_t) {
      char* next = std::copy(before.begin(), before.end(), data + at);
      *next++ = '"';
      next = std::copy(text.begin(), text.end(), next);
      *next = '"';
      return size;
    });
    return true;
  }
  if (!kiln_base::is_valid_utf8(text)) return false;
  out += before;
  bool has_single_quote = false;
  bool has_control = false;
  for (const char c : text) {
    has_single_quote |= c == '\'';
    has_control |= is_control(c);
  }
  if (!has_control && !has_single_quote) {
    out += '\'';
    out += text;
    out += '\'';
    return true;
  }
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) {
          fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return true;
}

// `[[remotes]]` and the remote's key, up to the end of that line. False
// when the remote's text is not UTF-8.
[[nodiscard]] bool write_remote_header(std::string& out, std::string_view remote) {
  if (!write_string(out, "[[remotes]]\nremote = ", remote)) return false;
  out += '\n';
  return true;
}

// One `[[remotes.token]]` table, from its header to its last line feed.
// The name of the first field whose text is not UTF-8, or nothing. TOML
// files are UTF-8 throughout, so such a text has no form in the file.
[[nodiscard]] std::optional<std::string> write_token_table(std::string& out, const IdentityToken& token) {
  if (!write_string(out, "[[remotes.token]]\nuser_id = ", token.user_id)) return "user_id";
  if (!write_string(out, "\ntoken = ", token.token)) return "token";
  // Arrays of no element or one stay on the key's line; longer ones put
  // each element on a line of its own, indented and followed by a comma.
  const std::vector<std::string>& domains = token.acceptable_root_domains;
  const auto domain = [](std::size_t d) { return fmt::format("acceptable_root_domains[{}]", d); };
  if (domains.empty()) {
    out += "\nacceptable_root_domains = []\n";
  } else if (domains.size() == 1) {
    if (!write_string(out, "\nacceptable_root_domains = [", domains.front())) return domain(0);
    out += "]\n";
  } else {
    if (!write_string(out, "\nacceptable_root_domains = [\n    ", domains.front())) return domain(0);
    for (std::size_t d = 1; d < domains.size(); ++d) {
      if (!write_string(out, ",\n    ", domains[d])) return domain(d);
    }
    out += ",\n]\n";
  }
  if (token.refresh_token) {
    if (!write_string(out, "refresh_token = ", *token.refresh_token)) return "refresh_token";
    out += '\n';
  }
  return std::nullopt;
}

StringError not_utf8(std::size_t remote) {
  return StringError(fmt::format("remotes[{}].remote is not valid UTF-8", remote));
}

StringError not_utf8(std::size_t remote, std::size_t token, std::string_view field) {
  return StringError(fmt::format("remotes[{}].token[{}].{} is not valid UTF-8", remote, token, field));
}

}  // namespace

std::expected<std::string, StringError> serialize_token_map(const TokenMap& map) {
  std::string out;
  if (map.remotes.empty()) {
    out = "remotes = []\n";
    return out;
  }
  // One allocation for the whole text in all but odd cases: the texts, plus
  // room for the keys, headers and quotes around them.
  std::size_t estimate = 0;
  for (const RemoteIdentity& remote : map.remotes) {
    estimate += remote.remote.size() + 64;
    for (const IdentityToken& token : remote.token) {
      estimate += token.user_id.size() + token.token.size() + 128;
      for (const std::string& domain : token.acceptable_root_domains) estimate += domain.size() + 8;
      if (token.refresh_token) estimate += token.refresh_token->size() + 24;
    }
  }
  out.reserve(estimate);
  // Tables are separated by one empty line. The texts are checked for UTF-8
  // as they are written, in the order of the file, so the first one that is
  // not is the one named.
  for (std::size_t r = 0; r < map.remotes.size(); ++r) {
    const RemoteIdentity& remote = map.remotes[r];
    if (r > 0) out += '\n';
    if (!write_remote_header(out, remote.remote)) return std::unexpected(not_utf8(r));
    if (remote.token.empty()) out += "token = []\n";
    for (std::size_t t = 0; t < remote.token.size(); ++t) {
      out += '\n';
      if (auto field = write_token_table(out, remote.token[t])) {
        return std::unexpected(not_utf8(r, t, *field));
      }
    }
  }
  return out;
}

namespace {

// Room for one token table: its fixed words and its texts, each as it
// stands (escapes, which are rare, may still make the string grow).
std::size_t token_table_room(const IdentityToken& token) {
  std::size_t room = 128 + token.user_id.size() + token.token.size();
  if (token.refresh_token) room += token.refresh_token->size();
  for (const std::string& domain : token.acceptable_root_domains) room += domain.size() + 8;
  return room;
}

}  // namespace

std::expected<void, StringError> file_in_written_text(std::string& text, const WrittenLayout& layout,
                                                      std::string_view remote, IdentityToken token) {
  constexpr std::string_view kNoTokens = "token = []\n";
  // The place as `locate_identity_token` finds it: the first remote of the
  // same text, and its first token of the same user.
  const std::string_view wanted = trim_trailing_slashes(remote);
  const std::string_view view = text;
  std::size_t r = 0;
  while (r < layout.remotes.size() && layout.remotes[r].remote.in(view) != wanted) ++r;

  // What goes in, and the bytes [from, to) it takes the place of.
  std::string piece;
  std::size_t from = 0;
  std::size_t to = 0;
  if (r < layout.remotes.size()) {
    const WrittenLayout::Remote& place = layout.remotes[r];
    const std::size_t first = r == 0 ? 0 : layout.remotes[r - 1].tokens_end;
    std::size_t t = first;
    while (t < place.tokens_end && layout.tokens[t].user_id.in(view) != token.user_id) ++t;
    if (t < place.tokens_end) {
      // The user's table is written anew in its place, with its refresh
      // token kept (its text is plain, so it is the text as it stands).
      const WrittenLayout::Token& old = layout.tokens[t];
      token.refresh_token.reset();
      if (old.refresh != 0) token.refresh_token.emplace(view.substr(old.refresh, old.end - 2 - old.refresh));
      from = old.begin;
      to = old.end;
    } else {
      // A new table after the remote's last one, or in place of its empty
      // list.
      piece = '\n';
      from = to = place.end;
      if (t == first) from -= kNoTokens.size();
    }
    piece.reserve(piece.size() + token_table_room(token));
    if (auto field = write_token_table(piece, token)) return std::unexpected(not_utf8(r, t - first, *field));
  } else {
    // A new remote at the end, or in place of the empty map's line.
    if (layout.remotes.empty()) {
      to = text.size();
    } else {
      piece = '\n';
      from = to = text.size();
    }
    piece.reserve(piece.size() + 32 + wanted.size() + token_table_room(token));
    if (!write_remote_header(piece, wanted)) return std::unexpected(not_utf8(r));
    piece += '\n';
    if (auto field = write_token_table(piece, token)) return std::unexpected(not_utf8(r, 0, *field));
  }
  text.replace(from, to - from, piece);
  return {};
}

}  // namespace kiln_credential
