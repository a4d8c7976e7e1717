// The token map in TOML: the writer for its fixed layout, the reader built on
// toml++, and loading and storing `tokens.toml` with their log records.

#include "kiln_credential/token_map.hpp"

#include "kiln_base/utf8.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_error_set/io_error.hpp"
#include "files/replace_file.hpp"
#include "common/store_log.hpp"
#include "files/token_map_file.hpp"

// toml++ is compiled into this one file: no shared library to load at
// start-up, failures come back as values instead of exceptions, and its TOML
// writer is left out because the layout of the file is ours to write.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <source_location>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace kiln_credential {
namespace {

using kiln_error_set::IoError;
using kiln_error_set::StringError;

constexpr std::string_view kLoadContext = "Failed to load token map";
constexpr std::string_view kStoreContext = "Failed to store token map";

// `error` under the file's path, between double quotes, as its context, so
// that the error says which file failed: `"/x/tokens.toml": Permission
// denied`. The path is given as it is; the structured rendering escapes it.
template <typename Source>
kiln_error_set::Traced<kiln_error_set::Internal> naming_file(
    const std::filesystem::path& path, Source&& error,
    std::source_location where = std::source_location::current()) {
  const std::u8string text = path.u8string();
  std::string context = "\"";
  context.append(text.begin(), text.end());
  context += '"';
  return kiln_error_set::Traced<kiln_error_set::Internal>::wrap(std::forward<Source>(error), context,
                                                                where);
}

// ---- Writing -------------------------------------------------------------

bool is_control(char c) {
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
  if (!has_control && !has_double_quote && !has_backslash) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  if (!has_control && !has_single_quote) {
    out += '\'';
    out += text;
    out += '\'';
    return;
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
}

void write_key_value(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  write_string(out, value);
  out += '\n';
}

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
                                 where.text(), begin.line, begin.column, expected,
                                 type_name(node.type())));
}

StringError missing_field(const Place& where, std::string_view key, toml::node& table) {
  const auto& begin = table.source().begin;
  return StringError(fmt::format("missing field `{}` in {} at line {}, column {}", key,
                                 where.text(), begin.line, begin.column));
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

ReadResult<toml::node*> required(toml::table& table, const Place& where,
                                       std::string_view key) {
  if (auto* node = table.get(key)) return node;
  return std::unexpected(missing_field(where, key, table));
}

ReadResult<std::string> required_text(toml::table& table, const Place& where,
                                      std::string_view key) {
  auto node = required(table, where, key);
  if (!node) return std::unexpected(std::move(node.error()));
  return take_text(**node, where.with_key(key));
}

ReadResult<std::vector<std::string>> read_texts(toml::node& node, const Place& where) {
  auto array = as_array(node, where);
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<std::string> texts;
  texts.reserve((*array)->size());
  for (std::size_t i = 0; i < (*array)->size(); ++i) {
    Place element = where;
    element.element = i;
    auto text = take_text(*(*array)->get(i), element);
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

ReadResult<IdentityToken> read_identity_token(toml::node& node, const Place& where) {
  auto table = as_table(node, where);
  if (!table) return std::unexpected(std::move(table.error()));
  IdentityToken token;
  auto user_id = required_text(**table, where, "user_id");
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  token.user_id = std::move(*user_id);
  auto sealed = required_text(**table, where, "token");
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  token.token = std::move(*sealed);
  if (auto* domains = (*table)->get("acceptable_root_domains")) {
    auto texts = read_texts(*domains, where.with_key("acceptable_root_domains"));
    if (!texts) return std::unexpected(std::move(texts.error()));
    token.acceptable_root_domains = std::move(*texts);
  }
  if (auto* refresh = (*table)->get("refresh_token")) {
    auto text = take_text(*refresh, where.with_key("refresh_token"));
    if (!text) return std::unexpected(std::move(text.error()));
    token.refresh_token = std::move(*text);
  }
  return token;
}

ReadResult<RemoteIdentity> read_remote_identity(toml::node& node, const Place& where) {
  auto table = as_table(node, where);
  if (!table) return std::unexpected(std::move(table.error()));
  RemoteIdentity remote;
  auto name = required_text(**table, where, "remote");
  if (!name) return std::unexpected(std::move(name.error()));
  remote.remote = std::move(*name);
  auto tokens_node = required(**table, where, "token");
  if (!tokens_node) return std::unexpected(std::move(tokens_node.error()));
  auto tokens = as_array(**tokens_node, where.with_key("token"));
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  remote.token.reserve((*tokens)->size());
  for (std::size_t i = 0; i < (*tokens)->size(); ++i) {
    Place token_place = where;
    token_place.token = i;
    auto token = read_identity_token(*(*tokens)->get(i), token_place);
    if (!token) return std::unexpected(std::move(token.error()));
    remote.token.push_back(std::move(*token));
  }
  return remote;
}

// The remotes of one parsed document, appended to `map`.
ReadResult<void> read_remotes(toml::table& root, TokenMap& map) {
  toml::node* remotes_node = root.get("remotes");
  if (remotes_node == nullptr) return std::unexpected(StringError("missing field `remotes`"));
  auto remotes = as_array(*remotes_node, Place{});
  if (!remotes) return std::unexpected(std::move(remotes.error()));
  map.remotes.reserve(map.remotes.size() + (*remotes)->size());
  for (std::size_t i = 0; i < (*remotes)->size(); ++i) {
    Place place;
    place.remote = i;
    auto remote = read_remote_identity(*(*remotes)->get(i), place);
    if (!remote) return std::unexpected(std::move(remote.error()));
    map.remotes.push_back(std::move(*remote));
  }
  return {};
}

StringError parse_failure(const toml::parse_error& error) {
  return StringError(fmt::format("{} at line {}, column {}", error.description(),
                                 error.source().begin.line, error.source().begin.column));
}

// The whole text in one parse: the reference reading, and the only one for
// small files and for anything the parallel reading below does not take.
ReadResult<TokenMap> parse_whole(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return std::unexpected(parse_failure(parsed.error()));
  TokenMap map;
  if (auto read = read_remotes(parsed.table(), map); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return map;
}

// A file of many remotes is read in pieces, one per processor, each piece a
// run of whole [[remotes]] tables that toml++ parses on its own; the reading
// of a large map is almost all parsing, and the pieces need nothing from
// each other. This is taken only where it cannot change the outcome: the
// text starts with a [[remotes]] header, holds no multi-line string (inside
// which a line could look like a header), is cut only before lines that are
// exactly "[[remotes]]", and each piece defines nothing at its top but its
// remotes (a name defined in two pieces would be a clash in the whole).
// Anything else, any failure included, is read again as a whole, so errors
// and their line numbers are those of the whole text.
constexpr std::size_t kPieceMinimum = 64 * 1024;
constexpr std::size_t kMaxPieces = 4;
constexpr std::string_view kRemotesHeader = "[[remotes]]\n";

std::optional<TokenMap> read_piece(std::string_view piece) {
  toml::parse_result parsed = toml::parse(piece);
  if (!parsed || parsed.table().size() != 1) return std::nullopt;
  TokenMap map;
  if (!read_remotes(parsed.table(), map)) return std::nullopt;
  return map;
}

std::vector<std::string_view> cut_into_pieces(std::string_view text) {
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = std::min({processors, kMaxPieces, text.size() / kPieceMinimum});
  std::vector<std::string_view> pieces;
  if (wanted < 2 || !text.starts_with(kRemotesHeader) || text.find("\"\"\"") != text.npos ||
      text.find("'''") != text.npos) {
    return pieces;
  }
  std::size_t begin = 0;
  for (std::size_t index = 1; index < wanted; ++index) {
    const std::size_t target = std::max(begin, text.size() / wanted * index);
    const std::size_t newline = text.find(std::string("\n").append(kRemotesHeader), target);
    if (newline == text.npos) break;
    pieces.push_back(text.substr(begin, newline + 1 - begin));
    begin = newline + 1;
  }
  pieces.push_back(text.substr(begin));
  return pieces;
}

std::optional<TokenMap> parse_in_parallel(std::string_view text) {
  const std::vector<std::string_view> pieces = cut_into_pieces(text);
  if (pieces.size() < 2) return std::nullopt;

  std::vector<std::optional<TokenMap>> maps(pieces.size());
  std::vector<std::thread> helpers;
  helpers.reserve(pieces.size() - 1);
  std::size_t next = 1;
  try {
    for (; next < pieces.size(); ++next) {
      helpers.emplace_back([&maps, &pieces, index = next] { maps[index] = read_piece(pieces[index]); });
    }
  } catch (const std::system_error&) {
    // No thread to be had: the pieces left are read here.
  }
  for (std::size_t index = next; index < pieces.size(); ++index) maps[index] = read_piece(pieces[index]);
  maps[0] = read_piece(pieces[0]);
  for (std::thread& helper : helpers) helper.join();

  TokenMap whole;
  std::size_t count = 0;
  for (const auto& map : maps) {
    if (!map) return std::nullopt;
    count += map->remotes.size();
  }
  whole.remotes.reserve(count);
  for (auto& map : maps) {
    std::move(map->remotes.begin(), map->remotes.end(), std::back_inserter(whole.remotes));
  }
  return whole;
}

}  // namespace

std::expected<std::string, StringError> serialize_token_map(const TokenMap& map) {
  if (auto field = find_text_that_is_not_utf8(map)) {
    return std::unexpected(StringError(fmt::format("{} is not valid UTF-8", *field)));
  }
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
  bool first_table = true;
  const auto start_table = [&](std::string_view header) {
    if (!first_table) out += '\n';
    first_table = false;
    out += header;
    out += '\n';
  };
  for (const RemoteIdentity& remote : map.remotes) {
    start_table("[[remotes]]");
    write_key_value(out, "remote", remote.remote);
    if (remote.token.empty()) out += "token = []\n";
    for (const IdentityToken& token : remote.token) {
      start_table("[[remotes.token]]");
      write_key_value(out, "user_id", token.user_id);
      write_key_value(out, "token", token.token);
      write_array(out, "acceptable_root_domains", token.acceptable_root_domains);
      if (token.refresh_token) write_key_value(out, "refresh_token", *token.refresh_token);
    }
  }
  return out;
}

std::expected<TokenMap, StringError> parse_token_map(std::string_view text) {
  if (auto map = parse_in_parallel(text)) return std::move(*map);
  return parse_whole(text);
}

std::expected<TokenMap, TokenStoreError> load_token_map() {
  auto base = base_path(/*create=*/false);
  if (!base) return std::unexpected(std::move(base.error()));
  const auto path = join_file_name(*base, kTokenMapFileName);

  auto content = read_whole_file(path);
  if (!content) {
    ReadFailure& failure = content.error();
    switch (failure.step) {
      case ReadStep::kOpen: {
        // A missing file is the usual start of a store, told apart by its
        // code (is_missing_token_map), so its error stays the system's own.
        if (kiln_base::threshold() <= kLevelNotice) {
          store_log(kLevelNotice, "Failed to load token map file: {}",
                    naming_file(path, IoError(failure.error)).display());
        }
        if (failure.error.is_not_found()) {
          return std::unexpected(TokenStoreError::wrap(std::move(failure.error), kLoadContext));
        }
        return std::unexpected(
            TokenStoreError::wrap(naming_file(path, std::move(failure.error)), kLoadContext));
      }
      case ReadStep::kType:
        // The error names the file and what it is already.
        store_log(kLevelFailure, "Failed to load token map file: {}", failure.error.display());
        return std::unexpected(TokenStoreError::wrap(std::move(failure.error), kLoadContext));
      case ReadStep::kRead:
        break;
    }
    store_log(kLevelFailure, "Failed to read token map file in {}: {}", path.string(),
              failure.error.display());
    return std::unexpected(TokenStoreError::wrap(naming_file(path, std::move(failure.error)), kLoadContext));
  }
  if (!kiln_base::is_valid_utf8(*content)) {
    auto error = IoError::other("stream did not contain valid UTF-8");
    store_log(kLevelFailure, "Failed to read token map file in {}: {}", path.string(),
              error.display());
    return std::unexpected(TokenStoreError::wrap(naming_file(path, std::move(error)), kLoadContext));
  }

  auto map = parse_token_map(*content);
  if (!map) {
    store_log(kLevelFailure, "Failed to parse token map file in {}: {}", path.string(),
              map.error().message());
    return std::unexpected(TokenStoreError::wrap(naming_file(path, std::move(map.error())), kLoadContext));
  }
  return std::move(*map);
}

bool is_missing_token_map(const TokenStoreError& error) {
  const auto* internal = error.internal();
  if (internal == nullptr) return false;
  const std::string* context = internal->trace.newest_context();
  if (context == nullptr || *context != kLoadContext) return false;
  const auto* io_error = dynamic_cast<const IoError*>(internal->source());
  return io_error != nullptr && io_error->is_not_found();
}

std::expected<void, TokenStoreError> store_token_map(const TokenMap& map) {
  auto base = base_path(/*create=*/true);
  if (!base) return std::unexpected(std::move(base.error()));
  const auto path = join_file_name(*base, kTokenMapFileName);

  auto text = serialize_token_map(map);
  if (!text) {
    store_log(kLevelFailure, "Failed to store token map: {}", text.error().message());
    return std::unexpected(TokenStoreError::wrap(std::move(text.error()), kStoreContext));
  }

  auto replaced = replace_file(path, std::string_view(*text));
  if (!replaced) {
    ReplaceFailure& failure = replaced.error();
    // A refused target is named in its error already.
    if (failure.step == ReplaceStep::kCheckTarget) {
      store_log(kLevelFailure, "Failed to store token map: {}", failure.error.display());
      return std::unexpected(TokenStoreError::wrap(std::move(failure.error), kStoreContext));
    }
    auto named = naming_file(path, std::move(failure.error));
    // Not getting a file to write to at all is the milder case: nothing was
    // touched. Every later step is a failed write.
    if (failure.step == ReplaceStep::kCreateTemporary) {
      store_log(kLevelNotice, "Failed to store token map file: {}", named.display());
    } else {
      store_log(kLevelFailure, "Failed to store token map: {}", named.display());
    }
    return std::unexpected(TokenStoreError::wrap(std::move(named), kStoreContext));
  }
  return {};
}

}  // namespace kiln_credential
