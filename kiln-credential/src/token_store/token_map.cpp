// The token map in TOML: the writer for its fixed layout, the reader built on
// toml++, and loading and storing `tokens.toml` with their log records.

#include "kiln_credential/token_map.hpp"

#include "kiln_base/utf8.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_error_set/io_error.hpp"
#include "replace_file.hpp"
#include "store_log.hpp"
#include "token_map_file.hpp"

// toml++ is compiled into this one file: no shared library to load at
// start-up, failures come back as values instead of exceptions, and its TOML
// writer is left out because the layout of the file is ours to write.
#define TOML_HEADER_ONLY 1
// parse_token_map asks the parse result for error() and table(), which toml++ offers only with
// exceptions off. The macros take effect only when they stand before the include.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace kiln_credential {
namespace {

using kiln_error_set::IoError;
using kiln_error_set::StringError;

// Besides wording the error, this text is what is_missing_token_map recognises a failed load by,
// so both must go on using the same constant.
constexpr std::string_view kLoadContext = "Failed to load token map";
constexpr std::string_view kStoreContext = "Failed to store token map";

// ---- Writing -------------------------------------------------------------

bool is_control(char c) {
  // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass as
  // below 0x20. The first byte of "é", 0xC3, would be -61 without the cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// Appends `text` as a TOML string in the first form that holds it as it is:
// basic, then literal, then basic with escapes. Tabs count as control
// characters here although TOML allows them raw, so that every text with one
// gets the same, visible form.
void write_string(std::string& out, std::string_view text) {
  bool has_double_quote = false;
  bool has_backslash = false;
  bool has_single_quote = false;
  bool has_control = false;
  for (const char c : text) {
    has_double_quote |= c == '"';
    has_backslash |= c == '\\';
    has_single_quote |= c == '\'';
    has_control |= is_control(c);
  }
  // A single quote needs no care here, since it has no meaning inside a basic string: it's is
  // written as "it's".
  if (!has_control && !has_double_quote && !has_backslash) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // A literal string knows no escapes, so a backslash or double quote stands as it is, but a
  // single quote would end it. The text a\b is written as 'a\b'.
  if (!has_control && !has_single_quote) {
    out += '\'';
    out += text;
    out += '\'';
    return;
  }
  // What is left holds a control character, or a single quote together with a double quote or
  // backslash. Only escapes can carry these, and the single quote still goes out raw.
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
}

// The key goes out bare, without quoting or escaping, so it must be a valid TOML bare key. The
// callers pass fixed field names.
void write_key_value(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  write_string(out, value);
  out += '\n';
}

// No value gives [], one stays on the line as ["example.com"], and two or more get a line each.
// The comma after the last one is legal in a TOML array.
void write_array(std::string& out, std::string_view key, const std::vector<std::string>& values) {
  out += key;
  out += " = [";
  if (values.size() == 1) {
    write_string(out, values.front());
  } else if (values.size() > 1) {
    out += '\n';
    for (const auto& value : values) {
      out += "    ";
      write_string(out, value);
      out += ",\n";
    }
  }
  out += "]\n";
}

// The name of the first field whose text is not UTF-8, or nothing. TOML
// files are UTF-8 throughout, so such a text has no form in the file.
std::optional<std::string> find_text_that_is_not_utf8(const TokenMap& map) {
  // The walk follows the order of writing and stops at the first bad text. Indexes count from
  // zero, so the second domain of the first remote's third token is
  // remotes[0].token[2].acceptable_root_domains[1].
  for (std::size_t r = 0; r < map.remotes.size(); ++r) {
    const RemoteIdentity& remote = map.remotes[r];
    if (!kiln_base::is_valid_utf8(remote.remote)) return fmt::format("remotes[{}].remote", r);
    for (std::size_t t = 0; t < remote.token.size(); ++t) {
      const IdentityToken& token = remote.token[t];
      const auto field = [&](std::string_view name) {
        return fmt::format("remotes[{}].token[{}].{}", r, t, name);
      };
      if (!kiln_base::is_valid_utf8(token.user_id)) return field("user_id");
      if (!kiln_base::is_valid_utf8(token.token)) return field("token");
      for (std::size_t d = 0; d < token.acceptable_root_domains.size(); ++d) {
        if (!kiln_base::is_valid_utf8(token.acceptable_root_domains[d])) {
          return field(fmt::format("acceptable_root_domains[{}]", d));
        }
      }
      if (token.refresh_token && !kiln_base::is_valid_utf8(*token.refresh_token)) {
        return field("refresh_token");
      }
    }
  }
  return std::nullopt;
}

// ---- Reading -------------------------------------------------------------

template <typename T>
using ReadResult = std::expected<T, StringError>;

// The phrases carry their article because wrong_type puts them straight after "found".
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

StringError wrong_type(const std::string& where, std::string_view expected,
                       const toml::node& node) {
  const auto& begin = node.source().begin;
  return StringError(fmt::format("invalid type for {} at line {}, column {}: expected {}, found {}",
                                 where, begin.line, begin.column, expected,
                                 type_name(node.type())));
}

// A key that is absent has no place in the file, so the position given is where the enclosing
// table begins.
StringError missing_field(const std::string& where, std::string_view key, const toml::node& table) {
  const auto& begin = table.source().begin;
  return StringError(fmt::format("missing field `{}` in {} at line {}, column {}", key, where,
                                 begin.line, begin.column));
}

// The pointer borrows from the parsed document and is good only while the parse result in
// parse_token_map lives. The same holds for as_array and required.
ReadResult<const toml::table*> as_table(const toml::node& node, const std::string& where) {
  if (const auto* table = node.as_table()) return table;
  return std::unexpected(wrong_type(where, "a table", node));
}

ReadResult<const toml::array*> as_array(const toml::node& node, const std::string& where) {
  if (const auto* array = node.as_array()) return array;
  return std::unexpected(wrong_type(where, "an array", node));
}

// Texts are copied out of the document here, so the finished map does not depend on it.
ReadResult<std::string> as_text(const toml::node& node, const std::string& where) {
  if (const auto* text = node.as_string()) return text->get();
  return std::unexpected(wrong_type(where, "a string", node));
}

ReadResult<const toml::node*> required(const toml::table& table, const std::string& where,
                                       std::string_view key) {
  if (const auto* node = table.get(key)) return node;
  return std::unexpected(missing_field(where, key, table));
}

// An absent key is reported against the enclosing table, and a value of the wrong type against its
// own path, such as remotes[0].remote.
ReadResult<std::string> required_text(const toml::table& table, const std::string& where,
                                      std::string_view key) {
  auto node = required(table, where, key);
  if (!node) return std::unexpected(std::move(node.error()));
  return as_text(**node, fmt::format("{}.{}", where, key));
}

// One element that is not a string fails the whole list, and is named by its index.
ReadResult<std::vector<std::string>> read_texts(const toml::node& node, const std::string& where) {
  auto array = as_array(node, where);
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<std::string> texts;
  texts.reserve((*array)->size());
  for (std::size_t i = 0; i < (*array)->size(); ++i) {
    auto text = as_text(*(*array)->get(i), fmt::format("{}[{}]", where, i));
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

// A token must have user_id and token. Missing domains leave an empty list and a missing
// refresh_token leaves the optional empty. Keys not asked for here are ignored without an error,
// and are lost when the map is next written, since the file is built from the map alone.
ReadResult<IdentityToken> read_identity_token(const toml::node& node, const std::string& where) {
  auto table = as_table(node, where);
  if (!table) return std::unexpected(std::move(table.error()));
  IdentityToken token;
  auto user_id = required_text(**table, where, "user_id");
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  token.user_id = std::move(*user_id);
  auto sealed = required_text(**table, where, "token");
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  token.token = std::move(*sealed);
  if (const auto* domains = (*table)->get("acceptable_root_domains")) {
    auto texts = read_texts(*domains, where + ".acceptable_root_domains");
    if (!texts) return std::unexpected(std::move(texts.error()));
    token.acceptable_root_domains = std::move(*texts);
  }
  if (const auto* refresh = (*table)->get("refresh_token")) {
    auto text = as_text(*refresh, where + ".refresh_token");
    if (!text) return std::unexpected(std::move(text.error()));
    token.refresh_token = std::move(*text);
  }
  return token;
}

ReadResult<RemoteIdentity> read_remote_identity(const toml::node& node, const std::string& where) {
  auto table = as_table(node, where);
  if (!table) return std::unexpected(std::move(table.error()));
  RemoteIdentity remote;
  auto name = required_text(**table, where, "remote");
  if (!name) return std::unexpected(std::move(name.error()));
  remote.remote = std::move(*name);
  // The key is required even for a remote without tokens, where an empty array satisfies it.
  // serialize_token_map writes one in that case.
  auto tokens_node = required(**table, where, "token");
  if (!tokens_node) return std::unexpected(std::move(tokens_node.error()));
  auto tokens = as_array(**tokens_node, where + ".token");
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  remote.token.reserve((*tokens)->size());
  // Order and duplicates are kept as the file has them; nothing here checks whether two tokens
  // share a user_id.
  for (std::size_t i = 0; i < (*tokens)->size(); ++i) {
    auto token = read_identity_token(*(*tokens)->get(i), fmt::format("{}.token[{}]", where, i));
    if (!token) return std::unexpected(std::move(token.error()));
    remote.token.push_back(std::move(*token));
  }
  return remote;
}

}  // namespace

// The UTF-8 check comes before any writing, so a map either yields its whole text or an error
// naming the field. The layout must stay readable by parse_token_map, which takes back what is
// written here.
std::expected<std::string, StringError> serialize_token_map(const TokenMap& map) {
  if (auto field = find_text_that_is_not_utf8(map)) {
    return std::unexpected(StringError(fmt::format("{} is not valid UTF-8", *field)));
  }
  std::string out;
  if (map.remotes.empty()) {
    // The key has to be written even for an empty map, because parse_token_map refuses a file
    // without it.
    out = "remotes = []\n";
    return out;
  }
  bool first_table = true;
  const auto start_table = [&](std::string_view header) {
    // A blank line separates tables, but the file does not begin with one.
    if (!first_table) out += '\n';
    first_table = false;
    out += header;
    out += '\n';
  };
  for (const RemoteIdentity& remote : map.remotes) {
    start_table("[[remotes]]");
    write_key_value(out, "remote", remote.remote);
    // With no tokens there is no [[remotes.token]] header to create the key, and
    // read_remote_identity would refuse the remote.
    if (remote.token.empty()) out += "token = []\n";
    for (const IdentityToken& token : remote.token) {
      // TOML attaches this table to the latest [[remotes]], and gives every key that follows to
      // the token. The remote's own keys must therefore be written before its first token.
      start_table("[[remotes.token]]");
      write_key_value(out, "user_id", token.user_id);
      write_key_value(out, "token", token.token);
      write_array(out, "acceptable_root_domains", token.acceptable_root_domains);
      // TOML has no null, so an absent refresh token is told by leaving the key out. An empty one
      // is still written and reads back as present.
      if (token.refresh_token) write_key_value(out, "refresh_token", *token.refresh_token);
    }
  }
  return out;
}

// The first error ends the reading, and no partly filled map is returned. Syntax errors carry the
// parser's description and position; errors of shape come from the readers above.
std::expected<TokenMap, StringError> parse_token_map(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    return std::unexpected(
        StringError(fmt::format("{} at line {}, column {}", error.description(),
                                error.source().begin.line, error.source().begin.column)));
  }
  const toml::table& root = parsed.table();
  const toml::node* remotes_node = root.get("remotes");
  // An empty file is valid TOML but ends here, so it counts as a damaged map and not as one
  // without tokens.
  if (remotes_node == nullptr) return std::unexpected(StringError("missing field `remotes`"));
  auto remotes = as_array(*remotes_node, "remotes");
  if (!remotes) return std::unexpected(std::move(remotes.error()));

  TokenMap map;
  map.remotes.reserve((*remotes)->size());
  for (std::size_t i = 0; i < (*remotes)->size(); ++i) {
    auto remote = read_remote_identity(*(*remotes)->get(i), fmt::format("remotes[{}]", i));
    if (!remote) return std::unexpected(std::move(remote.error()));
    map.remotes.push_back(std::move(*remote));
  }
  return map;
}

// Takes no lock itself: a caller that needs the map to hold still must have tokens.toml.lock, as
// read_map_into in status.cpp does. Every failure after the folder is found is wrapped with
// kLoadContext.
std::expected<TokenMap, TokenStoreError> load_token_map() {
  auto base = base_path(/*create=*/false);
  if (!base) return std::unexpected(std::move(base.error()));
  const auto path = join_file_name(*base, kTokenMapFileName);

  auto content = read_whole_file(path);
  if (!content) {
    ReadFailure& failure = content.error();
    // A file that cannot be opened is logged as a notice, since it may simply not exist yet; one
    // that opens but fails later is logged as a failure. The caller gets an error either way.
    if (failure.step == ReadStep::kOpen) {
      store_log(kLevelNotice, "Failed to load token map file: {}", failure.error.display());
    } else {
      store_log(kLevelFailure, "Failed to read token map file in {}: {}", path.string(),
                failure.error.display());
    }
    return std::unexpected(TokenStoreError::wrap(std::move(failure.error), kLoadContext));
  }
  // Checked before parsing, so bad bytes are reported as a failed read of the file and not as a
  // TOML syntax error.
  if (!kiln_base::is_valid_utf8(*content)) {
    auto error = IoError::other("stream did not contain valid UTF-8");
    store_log(kLevelFailure, "Failed to read token map file in {}: {}", path.string(),
              error.display());
    return std::unexpected(TokenStoreError::wrap(std::move(error), kLoadContext));
  }

  auto map = parse_token_map(*content);
  if (!map) {
    store_log(kLevelFailure, "Failed to parse token map file in {}: {}", path.string(),
              map.error().message());
    return std::unexpected(TokenStoreError::wrap(std::move(map.error()), kLoadContext));
  }
  // The parser's result has another error type than this function's, so the map is moved out of it
  // and wrapped anew.
  return std::move(*map);
}

// True only when the newest context is the one load_token_map adds and the cause is an I/O error
// of the not-found kind. A parse failure has a StringError as its cause and gives false. An error
// given a further context on its way up is no longer recognised, so ask before wrapping it again.
bool is_missing_token_map(const TokenStoreError& error) {
  const auto* internal = error.internal();
  if (internal == nullptr) return false;
  const std::string* context = internal->trace.newest_context();
  if (context == nullptr || *context != kLoadContext) return false;
  const auto* io_error = dynamic_cast<const IoError*>(internal->source());
  return io_error != nullptr && io_error->is_not_found();
}

// Writes the map as the entire new content of the file, so the caller must pass everything that is
// to be kept. No lock is taken here; one held from the read to this call, as in
// remove_identity_token, keeps another writer's change from being lost.
std::expected<void, TokenStoreError> store_token_map(const TokenMap& map) {
  auto base = base_path(/*create=*/true);
  if (!base) return std::unexpected(std::move(base.error()));
  const auto path = join_file_name(*base, kTokenMapFileName);

  // The text is complete before the file is touched, so a map that cannot be written leaves the
  // old tokens.toml in place.
  auto text = serialize_token_map(map);
  if (!text) {
    store_log(kLevelFailure, "Failed to store token map: {}", text.error().message());
    return std::unexpected(TokenStoreError::wrap(std::move(text.error()), kStoreContext));
  }

  auto replaced = replace_file(path, std::string_view(*text));
  if (!replaced) {
    ReplaceFailure& failure = replaced.error();
    // Not getting a file to write to at all is the milder case: nothing was
    // touched. Every later step is a failed write.
    if (failure.step == ReplaceStep::kCreateTemporary) {
      store_log(kLevelNotice, "Failed to store token map file: {}", failure.error.display());
    } else {
      store_log(kLevelFailure, "Failed to store token map: {}", failure.error.display());
    }
    return std::unexpected(TokenStoreError::wrap(std::move(failure.error), kStoreContext));
  }
  return {};
}

}  // namespace kiln_credential
