// Reading a large tokens.toml in pieces, one parse per piece at once: the
// reading of a large map is almost all parsing, and the pieces need nothing
// from each other. toml_reading.hpp declares it; the reader
// (token_map_reader.cpp) falls back to one parse of the whole text.
//
// The pieces are read on threads started for the read, not on kiln-base's
// compute pool, for two reasons. The pool's threads have 256 KiB stacks,
// and toml++ parses nested arrays and inline tables by recursion, up to 256
// levels deep, in text that nothing has checked yet: a file can be written
// to need more stack than that (sanitizer builds make every frame several
// times larger), and running out of stack ends the process where a failed
// parse here only means reading the whole text again. And a pool that cannot
// be built stops the process, while a thread that cannot be started here
// only leaves its piece to the calling thread.

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "token_map/toml_reading.hpp"

namespace kiln_credential {
namespace {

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

}  // namespace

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

}  // namespace kiln_credential
