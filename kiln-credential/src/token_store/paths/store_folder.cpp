// Whether the store's folder is there, as every platform answers it.

#include "paths/store_folder.hpp"

#include <fmt/format.h>

#include "common/store_log.hpp"

namespace kiln_credential {

// Sorts the folder into there, not there yet, or impossible, by the type `status` reports and,
// when nothing is found, by a walk up through its parents. The nearest parent that is a folder
// settles it as "not there yet"; something else in the way is a logged failure.
std::expected<bool, TokenStoreError> find_store_folder(const std::filesystem::path& folder) {
  const std::filesystem::path examined = folder.empty() ? std::filesystem::path(".") : folder;
  std::error_code error;
  // `status` follows links, so a link to a folder counts as one. It can set `error` for a merely
  // missing path too, which is why `not_found` is tested before `error`.
  const auto kind = std::filesystem::status(examined, error);
  if (std::filesystem::is_directory(kind)) return true;
  if (kind.type() == std::filesystem::file_type::not_found) {
    // Missing, unless something that is not a folder stands above it.
    for (auto above = examined.parent_path(); !above.empty(); above = above.parent_path()) {
      std::error_code ignored;
      const auto above_kind = std::filesystem::status(above, ignored);
      if (std::filesystem::is_directory(above_kind)) return false;
      if (std::filesystem::exists(above_kind)) {
        auto message = fmt::format(
            "The store folder \"{}\" cannot be made: \"{}\" is not a folder. Set KILN_AUTH_PATH to a "
            "folder of your own",
            examined.string(), above.string());
        return std::unexpected(log_and_fail(message, StoreErrorCode::kIo));
      }
      // A root is its own parent, so without this the walk would never end; a relative path ends
      // at the empty parent instead.
      if (above == above.parent_path()) break;
    }
    return false;
  }
  if (error) {
    auto message =
        fmt::format("The store folder \"{}\" cannot be examined: {}", examined.string(), error.message());
    return std::unexpected(log_and_fail(message, StoreErrorCode::kIo));
  }
  auto message = fmt::format(
      "The store folder \"{}\" is not a folder. Move it away, or set KILN_AUTH_PATH to a folder of your own",
      examined.string());
  return std::unexpected(log_and_fail(message, StoreErrorCode::kIo));
}

}  // namespace kiln_credential
