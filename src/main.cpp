// credprime: seeds one authorization token into the kiln credential store.
//
//   credprime <auth_url> <repo_id> <identity> <token> [domains-csv]
//
// Everything the user sees goes to standard error: the usage text (status 2);
// the success line (status 0) with the remote as the store filed it,
// followed by a "credprime: " line for each thing about the seed its user
// should know; or "Error: " with the store error's structured rendering,
// which other tools read, and a "credprime: " line with the same error as a
// sentence (status 1). Control characters in any of them are written as
// `\xNN`. Unrecoverable faults end the process with status 101. Only
// --help and --version write to standard output.
// A token of exactly "-" is read from standard input, so that it never shows
// in the process list: one line, its line ending removed; an empty line, a
// NUL byte or text that is not UTF-8 is refused with status 1. On a terminal
// the command asks "Token: " and reads the answer with echo off.

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics.hpp"
#include "seed_notes.hpp"
#include "kiln_base/command_line.hpp"
#include "kiln_base/fatal.hpp"
#include "kiln_base/runtime.hpp"
#include "kiln_credential/seed.hpp"
#include "kiln_credential/token_lookup.hpp"
#include "kiln_credential/wipe.hpp"
#include "kiln_error_set/error.hpp"
#include "terminal_prompt.hpp"
#include "terminal_text.hpp"
#include "token_input.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: credprime <auth_url> <repo_id> <identity> <token> [domains-csv]\n";

constexpr std::string_view kHelp =
    "Usage: credprime AUTH_URL REPO_ID IDENTITY TOKEN [DOMAINS]\n"
    "Seal TOKEN and file it for IDENTITY in the kiln credential store, under the\n"
    "remote AUTH_URL/REPO_ID (AUTH_URL's trailing slashes dropped).\n"
    "\n"
    "Arguments:\n"
    "  AUTH_URL  the authorization service, such as https://auth.example.com/\n"
    "  REPO_ID   the repository\n"
    "  IDENTITY  the user the token belongs to\n"
    "  TOKEN     the token; exactly - reads one line from standard input (on a\n"
    "            terminal it asks \"Token: \" and reads with echo off). Prefer -:\n"
    "            other users can see an argument in the process list\n"
    "  DOMAINS   comma-separated root domains the token may be offered to; the\n"
    "            remote's own root domain is always added\n"
    "\n"
    "Options (only as the one argument):\n"
    "  -h, --help  show this help and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Environment:\n"
    "  KILN_AUTH_PATH   the store's folder (default on Linux:\n"
    "                   $XDG_DATA_HOME/Brightmoor/kiln/config, or\n"
    "                   ~/.local/share/Brightmoor/kiln/config)\n"
    "  KILN_AUTH_STORE  \"fallback\": keep the key in the fallback file beside\n"
    "                   tokens.toml instead of the keyring\n"
    "  KILN_LOG         a level number: the store's log records at or above it on\n"
    "                   standard error (2 notices, 4 failures)\n"
    "\n"
    "Exit status:\n"
    "  0    the token was seeded\n"
    "  1    it was not, and nothing was changed; standard error says why\n"
    "  2    fewer than four arguments\n"
    "  101  an argument that is not Unicode, or another unrecoverable fault\n"
    "\n"
    "kiln-tokens lists, reads, removes and checks what is stored.\n"
    "Full documentation: man credprime\n";
constexpr std::string_view kTokenFromStdin = "-";

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The root domains of the optional fifth argument: split at every comma,
// empty pieces dropped, everything else kept as it is.
std::vector<std::string> split_domains(std::string_view csv) {
  std::vector<std::string> domains;
  while (!csv.empty()) {
    const auto comma = csv.find(',');
    const auto piece = csv.substr(0, comma);
    if (!piece.empty()) domains.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    csv.remove_prefix(comma + 1);
  }
  return domains;
}

// Overwrites an argument in the process's own argument memory, which other
// users of the machine can read through the process list.
void scrub_argument(char* argument) {
  volatile char* out = argument;
  for (std::size_t i = 0, n = std::strlen(argument); i < n; ++i) out[i] = 'x';
}

}  // namespace

int main(int argc, char** argv) {
  auto runtime = kiln_base::CurrentThreadRuntime::create();
  if (!runtime) kiln_base::fatal("Failed building the Runtime", runtime.error());

  std::vector<std::string> args = kiln_base::command_line_arguments(argc, argv);
  // The two conventions every command-line tool answers, and only as the
  // one argument: anything else keeps the seed's own meaning.
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
    write_stdout(kHelp);
    return 0;
  }
  if (args.size() == 2 && args[1] == "--version") {
    write_stdout("credprime " CREDPRIME_VERSION "\n");
    return 0;
  }
  if (args.size() < 5) {
    write_stderr(kUsage);
    return 2;
  }
  credprime::install_log_from_env();

  const std::string remote = std::string(kiln_credential::trim_trailing_slashes(args[1])) + "/" + args[2];
  const std::string identity = args[3];
  std::vector<std::string> domains = args.size() >= 6 ? split_domains(args[5]) : std::vector<std::string>();

  std::string token;
  if (args[4] == kTokenFromStdin) {
    // On a terminal, ask, and keep the answer off the screen.
    const bool read = credprime::stdin_is_terminal() ? credprime::read_line_without_echo("Token: ", token)
                                                     : credprime::read_stdin_line(token);
    if (!read) {
      kiln_credential::wipe(std::span(token));
      write_stderr("Error: no token on standard input\n");
      return 1;
    }
    credprime::remove_line_ending(token);
    if (auto problem = credprime::stdin_token_problem(token)) {
      kiln_credential::wipe(std::span(token));
      write_stderr(std::string("Error: ") + std::string(*problem) + "\n");
      return 1;
    }
  } else {
    token = args[4];
    // No copy of the token outlives its use.
    kiln_credential::wipe(std::span(args[4]));
    if (argc > 4) scrub_argument(argv[4]);
  }

  auto seeded = runtime->block_on(
      kiln_credential::store_identity_token_with_notes(remote, identity, token, std::move(domains)));
  kiln_credential::wipe(std::span(token));

  // Only the final line feed is the command's own: everything before it
  // goes through append_for_terminal, so no control character in an
  // argument, a path or a message reaches the terminal as it is.
  std::string line;
  // Room for the usual line at once, rather than a larger copy for each
  // doubling.
  line.reserve(256);
  if (!seeded) {
    line = "Error: ";
    credprime::append_for_terminal(line, seeded.error().debug());
    line += "\ncredprime: ";
    credprime::append_for_terminal(line, seeded.error().display());
    line += '\n';
    write_stderr(line);
    return 1;
  }
  // The remote as the store filed it, without trailing slashes.
  line = "seeded authz token under '";
  credprime::append_for_terminal(line, kiln_credential::trim_trailing_slashes(remote));
  line += "' for ";
  credprime::append_for_terminal(line, identity);
  line += '\n';
  // What the user should know about how the seed went, a line each after it.
  for (const std::string& note : credprime::seed_notes(*seeded, remote)) {
    line += "credprime: ";
    credprime::append_for_terminal(line, note);
    line += '\n';
  }
  write_stderr(line);
  return 0;
}
