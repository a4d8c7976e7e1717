// The token map's writer: the fixed layout of tokens.toml that every kiln
// tool reads and writes (token_map.hpp describes it byte for byte).

#include "kiln_credential/token_map.hpp"

#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kiln_base/utf8.hpp"
#include "token_map/token_map_scan.hpp"

namespace kiln_credential {
namespace {

using kiln_error_set::StringError;

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// Appends `text` as a TOML string in the first form that holds it as it is:
// basic, then literal, then basic with escapes. Tabs count as control
// characters here although TOML allows them raw, so that every text with one
// gets the same, visible form.
void write_string(std::string& out, std::string_view text) {
  if (holds_as_basic_string(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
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

}  // namespace kiln_credential
