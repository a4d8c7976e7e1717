// The token map's reader, built on toml++: any TOML with the map's content,
// checked field by field, with errors that name the place that failed. A
// large file may be read in pieces first (parallel_read.cpp).

#include "kiln_credential/token_map.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kiln_error_set/pass_up.hpp"
#include "token_map/token_map_scan.hpp"
#include "token_map/toml_reading.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

using kiln_error_set::StringError;

std::string_view type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// Where a value lies in the map, as error messages name it: "remotes", then
// "[r]", ".token[t]", "." and a key, "[e]" as far as they apply. Reading a
// large map passes through hundreds of thousands of places and fails at
// most at one, so the text is made only for that one.
struct Place {
  std::optional<std::size_t> remote;
  std::optional<std::size_t> token;
  std::string_view key;
  std::optional<std::size_t> element;

  [[nodiscard]] Place with_key(std::string_view name) const {
    Place place = *this;
    place.key = name;
    return place;
  }

  [[nodiscard]] std::string text() const {
    std::string out = "remotes";
    if (remote) fmt::format_to(std::back_inserter(out), "[{}]", *remote);
    if (token) fmt::format_to(std::back_inserter(out), ".token[{}]", *token);
    if (!key.empty()) {
      out += '.';
      out += key;
    }
    if (element) fmt::format_to(std::back_inserter(out), "[{}]", *element);
    return out;
  }
};

StringError wrong_type(const Place& where, std::string_view expected, toml::node& node) {
  const auto& begin = node.source().begin;
  return StringError(fmt::format("invalid type for {} at line {}, column {}: expected {}, found {}",
                                 where.text(), begin.line, begin.column, expected, type_name(node.type())));
}

StringError missing_field(const Place& where, std::string_view key, toml::node& table) {
  const auto& begin = table.source().begin;
  return StringError(fmt::format("missing field `{}` in {} at line {}, column {}", key, where.text(),
                                 begin.line, begin.column));
}

ReadResult<toml::table*> as_table(toml::node& node, const Place& where) {
  if (auto* table = node.as_table()) return table;
  return std::unexpected(wrong_type(where, "a table", node));
}

ReadResult<toml::array*> as_array(toml::node& node, const Place& where) {
  if (auto* array = node.as_array()) return array;
  return std::unexpected(wrong_type(where, "an array", node));
}

// Moves the text out of the parsed document, which is dropped after reading.
ReadResult<std::string> take_text(toml::node& node, const Place& where) {
  if (auto* text = node.as_string()) return std::move(text->get());
  return std::unexpected(wrong_type(where, "a string", node));
}

ReadResult<toml::node*> required(toml::table& table, const Place& where, std::string_view key) {
  if (auto* node = table.get(key)) return node;
  return std::unexpected(missing_field(where, key, table));
}

ReadResult<std::string> required_text(toml::table& table, const Place& where, std::string_view key) {
  auto node = required(table, where, key);
  if (!node) return pass_up(node);
  return take_text(**node, where.with_key(key));
}

ReadResult<std::vector<std::string>> read_texts(toml::node& node, const Place& where) {
  auto array = as_array(node, where);
  if (!array) return pass_up(array);
  std::vector<std::string> texts;
  texts.reserve((*array)->size());
  for (std::size_t i = 0; i < (*array)->size(); ++i) {
    Place element = where;
    element.element = i;
    auto text = take_text(*(*array)->get(i), element);
    if (!text) return pass_up(text);
    texts.push_back(std::move(*text));
  }
  return texts;
}

ReadResult<IdentityToken> read_identity_token(toml::node& node, const Place& where) {
  auto table = as_table(node, where);
  if (!table) return pass_up(table);
  IdentityToken token;
  auto user_id = required_text(**table, where, "user_id");
  if (!user_id) return pass_up(user_id);
  token.user_id = std::move(*user_id);
  auto sealed = required_text(**table, where, "token");
  if (!sealed) return pass_up(sealed);
  token.token = std::move(*sealed);
  if (auto* domains = (*table)->get("acceptable_root_domains")) {
    auto texts = read_texts(*domains, where.with_key("acceptable_root_domains"));
    if (!texts) return pass_up(texts);
    token.acceptable_root_domains = std::move(*texts);
  }
  if (auto* refresh = (*table)->get("refresh_token")) {
    auto text = take_text(*refresh, where.with_key("refresh_token"));
    if (!text) return pass_up(text);
    token.refresh_token = std::move(*text);
  }
  return token;
}

ReadResult<RemoteIdentity> read_remote_identity(toml::node& node, const Place& where) {
  auto table = as_table(node, where);
  if (!table) return pass_up(table);
  RemoteIdentity remote;
  auto name = required_text(**table, where, "remote");
  if (!name) return pass_up(name);
  remote.remote = std::move(*name);
  auto tokens_node = required(**table, where, "token");
  if (!tokens_node) return pass_up(tokens_node);
  auto tokens = as_array(**tokens_node, where.with_key("token"));
  if (!tokens) return pass_up(tokens);
  remote.token.reserve((*tokens)->size());
  for (std::size_t i = 0; i < (*tokens)->size(); ++i) {
    Place token_place = where;
    token_place.token = i;
    auto token = read_identity_token(*(*tokens)->get(i), token_place);
    if (!token) return pass_up(token);
    remote.token.push_back(std::move(*token));
  }
  return remote;
}

StringError parse_failure(const toml::parse_error& error) {
  return StringError(fmt::format("{} at line {}, column {}", error.description(), error.source().begin.line,
                                 error.source().begin.column));
}

// The whole text in one parse: the reference reading, and the only one for
// small files and for anything the parallel reading below does not take.
// The spaces outside ASCII, in UTF-8. After a line-ending backslash TOML
// trims only spaces, tabs and line breaks, but toml++ trims these too, and
// would drop them from a value.
constexpr std::string_view kWideSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe1\xa0\x8e", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
    "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\x8b", "\xe2\x80\xa8", "\xe2\x80\xa9",
    "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80", "\xef\xbb\xbf"};

// A line-ending backslash whose continuation starts with a space outside
// ASCII: toml++ would read a value other than the one the text holds, and a
// store would then write that other value back. Such a text is refused,
// naming its line, before toml++ sees it.
ReadResult<void> refuse_trimmed_wide_space(std::string_view text) {
  for (std::size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at + 1)) {
    std::size_t next = at + 1;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
    if (next < text.size() && text[next] == '\r') ++next;
    if (next >= text.size() || text[next] != '\n') continue;
    while (next < text.size() &&
           (text[next] == ' ' || text[next] == '\t' || text[next] == '\r' || text[next] == '\n')) {
      ++next;
    }
    const std::string_view rest = text.substr(next);
    for (std::string_view space : kWideSpaces) {
      if (!rest.starts_with(space)) continue;
      const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
      return std::unexpected(StringError(fmt::format(
          "line {}: the line-ending backslash is followed by a space outside ASCII, which this reader "
          "would drop from the value; write it as an escape (\\u00A0 and the like) or remove the backslash",
          line)));
    }
  }
  return {};
}

ReadResult<TokenMap> parse_whole(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return std::unexpected(parse_failure(parsed.error()));
  TokenMap map;
  if (auto read = read_remotes(parsed.table(), map); !read) {
    return pass_up(read);
  }
  return map;
}

}  // namespace

ReadResult<void> read_remotes(toml::table& root, TokenMap& map) {
  toml::node* remotes_node = root.get("remotes");
  if (remotes_node == nullptr) return std::unexpected(StringError("missing field `remotes`"));
  auto remotes = as_array(*remotes_node, Place{});
  if (!remotes) return pass_up(remotes);
  map.remotes.reserve(map.remotes.size() + (*remotes)->size());
  for (std::size_t i = 0; i < (*remotes)->size(); ++i) {
    Place place;
    place.remote = i;
    auto remote = read_remote_identity(*(*remotes)->get(i), place);
    if (!remote) return pass_up(remote);
    map.remotes.push_back(std::move(*remote));
  }
  return {};
}

std::expected<TokenMap, StringError> parse_token_map(std::string_view text) {
  if (auto map = scan_token_map(text)) return std::move(*map);
  return parse_token_map_as_toml(text);
}

std::expected<TokenMap, StringError> parse_token_map_as_toml(std::string_view text) {
  if (auto exact = refuse_trimmed_wide_space(text); !exact) return pass_up(exact);
  if (auto map = parse_in_parallel(text)) return std::move(*map);
  return parse_whole(text);
}

}  // namespace kiln_credential
