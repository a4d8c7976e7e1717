// kiln-tokens: lists, reads, removes and checks the tokens in the kiln
// credential store, beside credprime, which seeds them.
//
//   kiln-tokens list [--json] | get <remote> <identity> | remove <remote> <identity> | status
//
// What a command produces goes to standard output (the listing, a token's
// text, the status report); everything said about how it went goes to
// standard error, prefixed "kiln-tokens: ". Exit statuses: 0 success (for
// status: all is well), 1 failure, nothing found, nothing to remove, or a
// store that is not well, 2 usage. Control characters in anything that comes
// from the store or the arguments are written as `\xNN`, except in the token
// `get` prints, which is the store's own text for a script to read.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "diagnostics.hpp"
#include "kiln_base/command_line.hpp"
#include "kiln_base/utf8.hpp"
#include "kiln_credential/token_lookup.hpp"
#include "kiln_credential/tokens.hpp"
#include "terminal_text.hpp"

namespace {

using kiln_credential::StoreErrorCode;
using kiln_credential::TokenStoreError;

// Printed to standard error after the reason, when usage_error ends the run with status 2. The
// commands named here, in kHelp and in main's comparisons have to change together.
constexpr std::string_view kUsage =
    "usage: kiln-tokens list [--json] | get <remote> <identity> | remove <remote> <identity> | status\n"
    "Try 'kiln-tokens --help' for more information.\n";

// Goes to standard output with status 0, since the user asked for it. The exit statuses described
// here are the values that list, get, remove, status and usage_error return.
constexpr std::string_view kHelp =
    "Usage: kiln-tokens COMMAND [ARGUMENTS]\n"
    "See, read, remove and check the tokens that credprime seeded into the kiln\n"
    "credential store.\n"
    "\n"
    "Commands:\n"
    "  list [--json]           list every stored token: remote, identity, root\n"
    "                          domains, the counter it was sealed at, and whether it\n"
    "                          opens under a key this session can reach; never a\n"
    "                          token's text (--json: one JSON object)\n"
    "  get REMOTE IDENTITY     print the token's plain text on standard output\n"
    "  remove REMOTE IDENTITY  remove that token, keeping every other entry\n"
    "  status                  where the store and its key are, how many tokens it\n"
    "                          holds, whether each opens, and what is wrong\n"
    "\n"
    "Options:\n"
    "  -h, --help              show this help and exit\n"
    "      --version           show the version and exit\n"
    "\n"
    "REMOTE is matched as credprime files it, AUTH_URL/REPO_ID with trailing\n"
    "slashes dropped: https://auth.example.com/my-repo/ finds\n"
    "https://auth.example.com/my-repo.\n"
    "\n"
    "Environment:\n"
    "  KILN_AUTH_PATH   the store's folder (default on Linux:\n"
    "                   $XDG_DATA_HOME/Brightmoor/kiln/config, or\n"
    "                   ~/.local/share/Brightmoor/kiln/config)\n"
    "  KILN_AUTH_STORE  \"fallback\": the key is looked for in the fallback file\n"
    "                   only, not in the keyring\n"
    "  KILN_LOG         a level number: the store's log records at or above it\n"
    "                   on standard error (2 notices, 4 failures)\n"
    "\n"
    "Exit status:\n"
    "  0  success; for status, all is well\n"
    "  1  the store failed, there is no such token, or (status) something is wrong\n"
    "  2  usage error\n"
    "\n"
    "Full documentation: man kiln-tokens\n";

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  // Flushing at once keeps standard output and standard error in the order they were written when
  // both go to the same terminal or file.
  std::fflush(stream);
}

// "kiln-tokens: <text>" on standard error, control characters escaped.
void say(std::string_view text) {
  // The line feed is added after the escaping, so a line break inside the text cannot split the
  // message and the one that ends it stays real.
  std::string line = "kiln-tokens: ";
  credprime::append_for_terminal(line, text);
  line += '\n';
  write_to(stderr, line);
}

// Returns the exit status so that main can report and leave in one statement. kUsage goes through
// write_to, not say, because say would escape its line breaks.
int usage_error(std::string_view why) {
  say(why);
  write_to(stderr, kUsage);
  return 2;
}

int store_failure(const TokenStoreError& error) {
  say(error.display());
  return 1;
}

// For text that must be escaped before it is measured or placed in a larger string, such as the
// cells of the listing.
std::string for_terminal(std::string_view text) {
  std::string out;
  credprime::append_for_terminal(out, text);
  return out;
}

// The text's width on a terminal, counted in code points: close enough for
// the columns of a listing, which hold URLs and identities.
std::size_t width_of(std::string_view text) {
  std::size_t width = 0;
  // UTF-8 continuation bytes have 10 as their top two bits, so every other byte starts a code
  // point: "é" is the bytes C3 A9 and counts as 1.
  for (const char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return width;
}

// `text` as a JSON string, quotes included. Ill-formed UTF-8 (a path from
// the environment may hold any bytes) becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  // Takes one decoded sequence off the front in each round. The loop ends only if decode_utf8
  // reports a length of at least 1, for ill-formed bytes too.
  for (std::string_view rest = text; !rest.empty();) {
    const kiln_base::Utf8Sequence sequence = kiln_base::decode_utf8(rest);
    const char32_t scalar = sequence.well_formed ? sequence.scalar : U'\uFFFD';
    rest.remove_prefix(sequence.length);
    switch (scalar) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (scalar < 0x20 || scalar == 0x7F) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(scalar));
        } else {
          kiln_base::append_utf8(out, scalar);
        }
    }
  }
  out += '"';
}

// Two domains a.example and b.example give "a.example,b.example". An empty list gives "-", so that
// the column is never blank.
std::string join_domains(const std::vector<std::string>& domains) {
  std::string joined;
  for (const std::string& domain : domains) {
    if (!joined.empty()) joined += ',';
    joined += domain;
  }
  return joined.empty() ? "-" : joined;
}

int list(bool json) {
  auto listing = kiln_credential::list_identity_tokens_blocking();
  if (!listing) return store_failure(listing.error());

  // The JSON form is handled before the check for an empty listing, so a script gets a complete
  // object even with no tokens, ending in "tokens": [].
  if (json) {
    std::string out = "{\"token_map\": ";
    append_json_string(out, listing->token_map.string());
    out += ", \"tokens\": [";
    bool first = true;
    for (const kiln_credential::TokenEntry& entry : listing->tokens) {
      // The separator is written before an entry, not after it, so no comma follows the last one,
      // which JSON would reject.
      out += first ? "\n  {\"remote\": " : ",\n  {\"remote\": ";
      first = false;
      append_json_string(out, entry.remote);
      out += ", \"identity\": ";
      append_json_string(out, entry.user_id);
      out += ", \"root_domains\": [";
      for (std::size_t i = 0; i < entry.acceptable_root_domains.size(); ++i) {
        if (i > 0) out += ", ";
        append_json_string(out, entry.acceptable_root_domains[i]);
      }
      out += "], \"counter\": ";
      // An entry without a counter gives null here and "-" in the table, which keeps it apart from
      // a counter of 0.
      out += entry.counter ? std::to_string(*entry.counter) : std::string("null");
      out += ", \"opens\": ";
      out += entry.opens ? "true" : "false";
      out += ", \"refresh_token\": ";
      out += entry.has_refresh_token ? "true" : "false";
      out += '}';
    }
    // If first is still true, no entry was written and the array closes on the same line;
    // otherwise the bracket gets a line of its own.
    out += first ? "]}\n" : "\n]}\n";
    write_to(stdout, out);
    return 0;
  }

  if (listing->tokens.empty()) {
    // An empty store is a success. The remark goes to standard error, so standard output stays
    // empty for a pipe.
    say(fmt::format("no tokens stored in \"{}\"", listing->token_map.string()));
    return 0;
  }
  // One row per token, in the file's order, under a header; columns as wide
  // as their widest cell.
  std::vector<std::vector<std::string>> rows;
  // The header is a row like the others, so it takes part in the widths and rows.front() exists.
  // Every row needs the same five cells, because widths has one slot per header cell.
  rows.push_back({"REMOTE", "IDENTITY", "ROOT DOMAINS", "COUNTER", "OPENS"});
  bool any_closed = false;
  for (const kiln_credential::TokenEntry& entry : listing->tokens) {
    // Cells are escaped before they are measured, so the widths match what is printed: a tab
    // written as \x09 takes four columns.
    rows.push_back({for_terminal(entry.remote), for_terminal(entry.user_id),
                    for_terminal(join_domains(entry.acceptable_root_domains)),
                    entry.counter ? std::to_string(*entry.counter) : std::string("-"),
                    entry.opens ? "yes" : "no"});
    any_closed |= !entry.opens;
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], width_of(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      out += row[c];
      // Pads to the column's width plus a gap of two: a 5-wide cell in an 8-wide column gets 5
      // spaces. The subtraction cannot wrap, as widths[c] is the maximum over these same cells.
      // The last column gets no padding, so lines have no trailing blanks.
      if (c + 1 < row.size()) out.append(widths[c] - width_of(row[c]) + 2, ' ');
    }
    out += '\n';
  }
  write_to(stdout, out);
  // The reasons matter only if some row says "no". They go to standard error, after the table, so
  // that standard output holds nothing but rows.
  if (any_closed && !listing->absences.empty()) {
    std::string why = "tokens marked \"no\" open under no key this session can reach: ";
    for (std::size_t i = 0; i < listing->absences.size(); ++i) {
      if (i > 0) why += "; ";
      why += listing->absences[i];
    }
    say(why);
  }
  return 0;
}

int get(std::string_view remote, std::string_view identity) {
  auto token = kiln_credential::read_identity_token_blocking(remote, identity);
  if (!token) {
    // Not finding the token also exits with 1, but gets a message that names the identity and the
    // remote with its trailing slashes dropped, the form in which it was looked up.
    if (token.error().code() == StoreErrorCode::kNotFound) {
      say(fmt::format("no token stored for {} under '{}'", identity,
                      kiln_credential::trim_trailing_slashes(remote)));
      return 1;
    }
    return store_failure(token.error());
  }
  // The token is data for the script that asked: written as it is.
  std::string out(token->view());
  // The output is the token and one line feed, which a shell's command substitution drops again.
  out += '\n';
  write_to(stdout, out);
  kiln_credential::wipe(std::span(out));
  return 0;
}

int remove(std::string_view remote, std::string_view identity) {
  // Used in the messages only; the store call below gets the remote as the user typed it.
  const std::string_view filed = kiln_credential::trim_trailing_slashes(remote);
  auto removed = kiln_credential::remove_identity_token_blocking(remote, identity);
  if (!removed) {
    if (removed.error().code() == StoreErrorCode::kNotFound) {
      say(fmt::format("no token of {} under '{}' to remove", identity, filed));
      return 1;
    }
    return store_failure(removed.error());
  }
  say(fmt::format("removed the token of {} under '{}'", identity, filed));
  return 0;
}

// Adds a plain "s" unless the count is 1: "0 tokens", "1 token", "2 tokens". It suits only nouns
// with a regular plural.
std::string plural(std::size_t count, std::string_view noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

std::string describe_home(const kiln_credential::KeyHomeStatus& home, std::size_t tokens) {
  using State = kiln_credential::KeyHomeStatus::State;
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a state is added. The return after the switch covers a value outside the enumeration.
  switch (home.state) {
    case State::kHoldsKey:
      return fmt::format("holds the key (next counter {}); {} of {} open under it", home.counter,
                         home.tokens_opening, plural(tokens, "token"));
    case State::kNoKey: return fmt::format("no key ({})", home.detail);
    case State::kNotAsked: return home.detail;  // "not asked, as ..."
    case State::kUnreachable: return fmt::format("could not be reached ({})", home.detail);
    case State::kLocked: return fmt::format("locked ({})", home.detail);
    // The reason is left to the "problem" lines, which status() prints further down.
    case State::kRefused: return "refused (see the problems below)";
  }
  return home.detail;
}

int status() {
  auto status = kiln_credential::store_status_blocking();
  if (!status) return store_failure(status.error());

  std::string out;
  // Labels are padded to 15 characters plus a space, so the texts line up. Each text is escaped
  // here, so callers pass raw paths and problems, and each stays on one line.
  const auto line = [&](std::string_view label, std::string_view text) {
    out += fmt::format("{:<15} ", label);
    credprime::append_for_terminal(out, text);
    out += '\n';
  };
  // Without a folder there is nothing more to describe. If no problem explains it, the store has
  // simply not been made, and the hint to seed a token follows; otherwise the problems stand
  // alone. Both exit with 1.
  if (!status->folder_exists) {
    line("store folder",
         status->folder.string() + (status->problems.empty() ? " (not there yet)" : " (not there)"));
    for (const std::string& problem : status->problems) line("problem", problem);
    write_to(stdout, out);
    if (status->problems.empty()) say("no store yet: seed a token with credprime to make one");
    return 1;
  }
  line("store folder", status->folder.string());
  std::string map_line = status->token_map.string();
  // The counts are added only when the token map exists and could be read, as they would say
  // nothing otherwise.
  if (!status->token_map_exists) {
    map_line += " (not there yet)";
  } else if (status->token_map_unreadable) {
    map_line += ": cannot be read (see the problem below)";
  } else {
    map_line +=
        fmt::format(": {} under {}", plural(status->tokens, "token"), plural(status->remotes, "remote"));
  }
  line("token map", map_line);
  line("secure store", describe_home(status->secure_store, status->tokens));
  line("fallback file", fmt::format("{}: {}", status->fallback_file.where,
                                    describe_home(status->fallback_file, status->tokens)));
  // Left out for an empty store, which would otherwise read "all 0 open". With 1 of 1 the line
  // says "the 1 token opens", with 3 of 3 "all 3 open", with 2 of 3 "2 of 3 open".
  if (status->tokens > 0) {
    line("tokens", status->tokens_opening == status->tokens
                       ? (status->tokens == 1 ? std::string("the 1 token opens")
                                              : fmt::format("all {} open", status->tokens))
                       : fmt::format("{} of {} open", status->tokens_opening, status->tokens));
  }
  for (const std::string& problem : status->problems) line("problem", problem);
  write_to(stdout, out);

  // The report is already on standard output; only the exit status and a hint remain. With no
  // problem listed, a store that is not well is taken to be an empty one.
  if (status->all_well()) return 0;
  if (status->problems.empty()) say("no tokens stored: seed one with credprime");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = kiln_base::command_line_arguments(argc, argv);
  // Has to come before args[1] is read, and also keeps args.size() - 2 below from wrapping around.
  if (args.size() < 2) return usage_error("no command given");
  const std::string_view command = args[1];
  // Recognised only as the first argument: "kiln-tokens get --help" counts as get with one operand
  // and is a usage error.
  if (command == "--help" || command == "-h") {
    write_to(stdout, kHelp);
    return 0;
  }
  if (command == "--version") {
    write_to(stdout, "kiln-tokens " CREDPRIME_VERSION "\n");
    return 0;
  }
  // Installed before any command runs, so that records from its first store call are seen. Help
  // and version have returned by now without touching the store.
  credprime::install_log_from_env();

  const std::size_t operands = args.size() - 2;
  if (command == "list") {
    if (operands == 0) return list(false);
    if (operands == 1 && args[2] == "--json") return list(true);
    return usage_error(fmt::format("list takes only --json, not '{}'", for_terminal(args[2])));
  }
  if (command == "get" || command == "remove") {
    if (operands != 2) {
      return usage_error(fmt::format("{} takes a remote and an identity ({} given)", command, operands));
    }
    // args lives until main returns, so the views that get and remove take of its strings stay
    // valid throughout the call.
    return command == "get" ? get(args[2], args[3]) : remove(args[2], args[3]);
  }
  if (command == "status") {
    if (operands != 0) return usage_error("status takes no arguments");
    return status();
  }
  return usage_error(fmt::format("unknown command '{}'", for_terminal(command)));
}
