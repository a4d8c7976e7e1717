#pragma once
// The token map: every identity token the store holds, per remote, and the
// file `tokens.toml` that keeps it in the store's base directory.
//
// Other kiln tools read and write the same file, so its layout is fixed byte
// for byte. `serialize_token_map` writes it:
//
//   [[remotes]]
//   remote = "R1"
//
//   [[remotes.token]]
//   user_id = "U1"
//   token = "T1"
//   acceptable_root_domains = [
//       "D1",
//       "D2",
//   ]
//   refresh_token = "F1"
//
//   [[remotes]]
//   remote = "R2"
//   token = []
//
// and an empty map as the single line `remotes = []`. Fields keep the order
// above; tables are separated by one empty line; lines end in a line feed.
// Arrays of zero or one element stay on the key's line, longer ones put each
// element on its own line, indented by four spaces and followed by a comma.
// A text without double quotes, backslashes and control characters is written
// as a basic string ("..."); one with a double quote or a backslash but no
// single quote and no control character as a literal string ('...'); any
// other as a basic string with escapes (\", \\, \b, \t, \n, \f, \r, \uXXXX).
//
// The reader (`parse_token_map`) takes any TOML with the same content: other
// quoting, inline tables, other order. Unknown keys are ignored (and so are
// dropped by the next store); `acceptable_root_domains` and `refresh_token`
// may be missing; a missing required key, a value of the wrong type or text
// that is not TOML fails the whole read.
//
// Callers load and store only while holding the store's lock file
// (tokens.toml.lock, see file_lock.hpp); these functions take no lock.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln_credential/store_error.hpp"
#include "kiln_error_set/error.hpp"

namespace kiln_credential {

// One user's token for one remote.
struct IdentityToken {
  std::string user_id;
  // The sealed token text (sealing.hpp), never the plain token.
  std::string token;
  // Root domains for which the token may be offered; always written, also
  // when empty.
  std::vector<std::string> acceptable_root_domains;
  // Kept for other kiln tools: this program never makes one, and carries an
  // existing one over. Written only when present.
  std::optional<std::string> refresh_token;

  bool operator==(const IdentityToken&) const = default;
};

// The tokens filed under one remote key, at most one per user id as the seed
// keeps them (the format itself does not enforce it).
struct RemoteIdentity {
  std::string remote;
  std::vector<IdentityToken> token;

  bool operator==(const RemoteIdentity&) const = default;
};

// The whole file. Lists keep their order through reading and writing.
struct TokenMap {
  std::vector<RemoteIdentity> remotes;

  bool operator==(const TokenMap&) const = default;
};

// The file's text for `map`, in the layout above. Fails, naming the field
// (never its content), only when a text is not valid UTF-8, which TOML cannot
// hold. Pure.
[[nodiscard]] std::expected<std::string, kiln_error_set::StringError> serialize_token_map(
    const TokenMap& map);

// The map that the TOML `text` holds. Fails with the TOML parser's message
// and the line and column where it stopped, or with the record rule that the
// content breaks (a missing field or a wrong type) and where. Pure.
[[nodiscard]] std::expected<TokenMap, kiln_error_set::StringError> parse_token_map(std::string_view text);

// Reads `tokens.toml` from the base directory (asked for without creating
// it). Blocks on the file system. Fails with an `Internal` error:
// - the base path's own error, unchanged, when there is no base directory;
// - "Failed to load token map: ..." over the I/O error when the file cannot
//   be opened (logged at level 2; a missing file is this case, see
//   `is_missing_token_map`), or cannot be read or is not UTF-8 (level 4);
// - "Failed to load token map: ..." over the parser's error when the text is
//   not a token map (level 4);
// - "Failed to load token map: \"<path>\" is a FIFO, not a regular file"
//   (or a directory, a socket, a device) at once, without waiting (level 4).
// Every error but the missing file's names the file: the cause is wrapped
// with the file's path between double quotes as its context, as in
// `Failed to load token map: "/x/tokens.toml": Permission denied`. A missing
// file keeps the system's error alone, which is how it is told apart.
// A failed load leaves the file untouched.
[[nodiscard]] std::expected<TokenMap, TokenStoreError> load_token_map();

// True when `error`, returned by `load_token_map`, means only that the file
// does not exist, which the seed treats as an empty store. False for every
// other failure, a base directory that cannot be found included.
[[nodiscard]] bool is_missing_token_map(const TokenStoreError& error);

// Writes `map` to `tokens.toml`, creating the base directory when needed.
// Blocks on the file system. The file is replaced whole through a temporary
// file beside it (written, flushed, renamed over it), so a crash, a kill or
// a full disk leaves the old content or the new one, never a mix; the new
// file is private to the user (mode 0600 on POSIX). Fails with an `Internal` error, context
// "Failed to store token map", after which the file is as it was (unless
// only the final flush of the directory failed: the new content is then in
// place but may not survive a power cut):
// - the base path's own error, unchanged, when the directory is unavailable;
// - over the writer's error when a text is not UTF-8 (level 4);
// - over the I/O error when the temporary file cannot be created (level 2),
//   or cannot be written, flushed or renamed over the file (level 4), with
//   the file's path between double quotes as the I/O error's own context;
// - over the refusal `"<path>" is a FIFO, not a regular file` when something
//   other than a regular file or a link is in the file's place (level 4).
[[nodiscard]] std::expected<void, TokenStoreError> store_token_map(const TokenMap& map);

}  // namespace kiln_credential
