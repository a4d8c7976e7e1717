// Loading and storing tokens.toml: the file read whole or replaced whole,
// with the store's log records and errors that name the file.

#include "kiln_credential/token_map.hpp"

#include <source_location>
#include <string>
#include <utility>

#include "kiln_base/utf8.hpp"
#include "kiln_credential/store_paths.hpp"
#include "kiln_error_set/io_error.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "common/named_file.hpp"
#include "common/store_log.hpp"
#include "files/replace_file.hpp"
#include "files/token_map_file.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

using kiln_error_set::IoError;

constexpr std::string_view kLoadContext = "Failed to load token map";
constexpr std::string_view kStoreContext = "Failed to store token map";

}  // namespace

std::expected<TokenMap, TokenStoreError> load_token_map() {
  auto token_map = token_map_path(PathCreation::kLookUp);
  if (!token_map) return pass_up(token_map);
  const std::filesystem::path& path = *token_map;

  auto content = read_whole_file(path);
  if (!content) {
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
        return std::unexpected(
            TokenStoreError::wrap(naming_file(path, std::move(failure.error)), kLoadContext)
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
    store_log(kLevelFailure, "Failed to read token map file in {}: {}", path.string(),
              failure.error.display());
    return std::unexpected(TokenStoreError::wrap(naming_file(path, std::move(failure.error)), kLoadContext)
                               .with_code(StoreErrorCode::kIo));
  }
  if (!kiln_base::is_valid_utf8(*content)) {
    auto error = IoError::other("stream did not contain valid UTF-8");
    store_log(kLevelFailure, "Failed to read token map file in {}: {}", path.string(), error.display());
    return std::unexpected(TokenStoreError::wrap(naming_file(path, std::move(error)), kLoadContext)
                               .with_code(StoreErrorCode::kMapUnreadable));
  }

  auto map = parse_token_map(*content);
  if (!map) {
    store_log(kLevelFailure, "Failed to parse token map file in {}: {}", path.string(),
              map.error().message());
    return std::unexpected(TokenStoreError::wrap(naming_file(path, std::move(map.error())), kLoadContext)
                               .with_code(StoreErrorCode::kMapUnreadable));
  }
  return std::move(*map);
}

bool is_missing_token_map(const TokenStoreError& error) { return error.code() == StoreErrorCode::kNotFound; }

std::expected<void, TokenStoreError> store_token_map(const TokenMap& map) {
  auto token_map = token_map_path(PathCreation::kCreate);
  if (!token_map) return pass_up(token_map);
  const std::filesystem::path& path = *token_map;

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
  return {};
}

}  // namespace kiln_credential
