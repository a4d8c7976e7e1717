// Loading and storing tokens.toml: the file read whole or replaced whole,
// with the store's log records and errors that name the file; and the map
// as a seed holds it (seed_map.hpp).

#include "kiln_credential/token_map.hpp"

#include <cstddef>
#include <source_location>
#include <string>
#include <utility>

#include "kiln_base/utf8.hpp"
#include "kiln_credential/seed.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_error_set/io_error.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "common/named_file.hpp"
#include "common/store_log.hpp"
#include "files/replace_file.hpp"
#include "files/token_map_file.hpp"
#include "token_map/seed_map.hpp"
#include "token_map/token_map_slot.hpp"
#include "token_map/token_map_scan.hpp"
#include "token_map/written_layout.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

using kiln_error_set::IoError;

constexpr std::string_view kLoadContext = "Failed to load token map";
constexpr std::string_view kStoreContext = "Failed to store token map";

// The text of tokens.toml, at `path`, with the failures and log records of
// `load_token_map`.
std::expected<std::string, TokenStoreError> read_token_map_text(const std::filesystem::path& path,
                                                                std::size_t room) {
  auto content = read_whole_file(path, room);
  if (content) return std::move(*content);
  ReadFailure& failure = content.error();
  switch (failure.step) {
    case ReadStep::kOpen: {
      // A missing file is the usual start of a store, told apart by its
      // store error code (is_missing_token_map); its error stays the
      // system's own.
      if (kiln_base::threshold() <= kLevelNotice) {
        store_log(kLevelNotice, "Failed to load token map file: {}",
                  naming_file(path, IoError(failure.error)).display());
      }
      if (failure.error.is_not_found()) {
        return std::unexpected(TokenStoreError::wrap(std::move(failure.error), kLoadContext)
                                   .with_code(StoreErrorCode::kNotFound));
      }
      return std::unexpected(TokenStoreError::wrap(naming_file(path, std::move(failure.error)), kLoadContext)
                                 .with_code(StoreErrorCode::kIo));
    }
    case ReadStep::kType:
    case ReadStep::kRefused:
      // The error names the file and what is wrong with it already.
      store_log(kLevelFailure, "Failed to load token map file: {}", failure.error.display());
      return std::unexpected(TokenStoreError::wrap(std::move(failure.error), kLoadContext)
                                 .with_code(StoreErrorCode::kFileRefused));
    case ReadStep::kRead: break;
  }
  store_log(kLevelFailure, "Failed to read token map file in {}: {}", path.string(), failure.error.display());
  return std::unexpected(TokenStoreError::wrap(naming_file(path, std::move(failure.error)), kLoadContext)
                             .with_code(StoreErrorCode::kIo));
}

// The map that `text`, read from `path`, holds, with the failures and log
// records of `load_token_map`.
std::expected<TokenMap, TokenStoreError> parse_token_map_text(const std::filesystem::path& path,
                                                              std::string_view text) {
  // A text in the written layout is UTF-8 all through: the scan checks
  // every string that is not ASCII. Any other is checked whole first.
  if (auto scanned = scan_token_map(text)) return std::move(*scanned);
  if (!kiln_base::is_valid_utf8(text)) {
    auto error = IoError::other("stream did not contain valid UTF-8");
    store_log(kLevelFailure, "Failed to read token map file in {}: {}", path.string(), error.display());
    return std::unexpected(TokenStoreError::wrap(naming_file(path, std::move(error)), kLoadContext)
                               .with_code(StoreErrorCode::kMapUnreadable));
  }
  auto map = parse_token_map_as_toml(text);
  if (!map) {
    store_log(kLevelFailure, "Failed to parse token map file in {}: {}", path.string(),
              map.error().message());
    return std::unexpected(TokenStoreError::wrap(naming_file(path, std::move(map.error())), kLoadContext)
                               .with_code(StoreErrorCode::kMapUnreadable));
  }
  return std::move(*map);
}

// The writer's failure (a text that is not UTF-8), as `store_token_map`
// reports it.
TokenStoreError writer_failure(kiln_error_set::StringError error) {
  store_log(kLevelFailure, "Failed to store token map: {}", error.message());
  return TokenStoreError::wrap(std::move(error), kStoreContext);
}

// Replaces tokens.toml, at `path`, with `text`, with the failures and log
// records of `store_token_map`.
std::expected<void, TokenStoreError> replace_token_map_file(const std::filesystem::path& path,
                                                            std::string_view text) {
  auto replaced = replace_file(path, text);
  if (replaced) return {};
  ReplaceFailure& failure = replaced.error();
  // A refused target is named in its error already.
  if (failure.step == ReplaceStep::kCheckTarget) {
    store_log(kLevelFailure, "Failed to store token map: {}", failure.error.display());
    return std::unexpected(TokenStoreError::wrap(std::move(failure.error), kStoreContext)
                               .with_code(StoreErrorCode::kFileRefused));
  }
  auto named = naming_file(path, std::move(failure.error));
  // Not getting a file to write to at all is the milder case: nothing was
  // touched. Every later step is a failed write.
  if (failure.step == ReplaceStep::kCreateTemporary) {
    store_log(kLevelNotice, "Failed to store token map file: {}", named.display());
  } else {
    store_log(kLevelFailure, "Failed to store token map: {}", named.display());
  }
  return std::unexpected(
      TokenStoreError::wrap(std::move(named), kStoreContext).with_code(StoreErrorCode::kIo));
}

// Room left after the text a seed reads, so that the table it files goes
// into the same buffer instead of a copy of a text that may be megabytes
// long: a token table and a remote's header take a few hundred bytes.
constexpr std::size_t kSeedEditRoom = 1024;

}  // namespace

std::expected<TokenMap, TokenStoreError> load_token_map() {
  auto token_map = token_map_path(PathCreation::kLookUp);
  if (!token_map) return pass_up(token_map);
  auto text = read_token_map_text(*token_map, 0);
  if (!text) return pass_up(text);
  return parse_token_map_text(*token_map, *text);
}

bool is_missing_token_map(const TokenStoreError& error) { return error.code() == StoreErrorCode::kNotFound; }

namespace {

std::expected<void, TokenStoreError> store_token_map_at(const TokenMap& map, PathCreation creation) {
  auto token_map = token_map_path(creation);
  if (!token_map) return pass_up(token_map);
  auto text = serialize_token_map(map);
  if (!text) return std::unexpected(writer_failure(std::move(text.error())));
  return replace_token_map_file(*token_map, *text);
}

}  // namespace

std::expected<void, TokenStoreError> store_token_map(const TokenMap& map) {
  return store_token_map_at(map, PathCreation::kCreate);
}

std::expected<void, TokenStoreError> store_held_token_map(const TokenMap& map) {
  return store_token_map_at(map, PathCreation::kLookUp);
}

std::expected<SeedMap, TokenStoreError> load_seed_map() {
  auto token_map = token_map_path(PathCreation::kLookUp);
  if (!token_map) return pass_up(token_map);
  auto text = read_token_map_text(*token_map, kSeedEditRoom);
  if (!text) return pass_up(text);
  if (auto layout = find_written_layout(*text)) return SeedMap(std::move(*text), std::move(*layout));
  auto map = parse_token_map_text(*token_map, *text);
  if (!map) return pass_up(map);
  return SeedMap(std::move(*map));
}

std::size_t SeedMap::token_count() const {
  if (layout_) return layout_->tokens.size();
  std::size_t count = 0;
  for (const RemoteIdentity& remote : map_.remotes) count += remote.token.size();
  return count;
}

std::expected<void, TokenStoreError> SeedMap::file_and_store(std::string_view remote,
                                                             IdentityToken token) && {
  if (!layout_) {
    file_identity_token(map_, remote, std::move(token));
    return store_token_map(map_);
  }
  // Under tokens.toml.lock, whose folder is there (see write_fallback_file).
  auto token_map = token_map_path(PathCreation::kLookUp);
  if (!token_map) return pass_up(token_map);
  if (auto filed = file_in_written_text(text_, *layout_, remote, std::move(token)); !filed) {
    return std::unexpected(writer_failure(std::move(filed.error())));
  }
  layout_.reset();
  return replace_token_map_file(*token_map, text_);
}

}  // namespace kiln_credential
