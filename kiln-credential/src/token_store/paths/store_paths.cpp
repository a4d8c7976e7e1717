// The store's base directory and the names of its files.

#include "kiln_credential/store_paths.hpp"

#include "kiln_base/environment.hpp"
#include "kiln_base/project_dirs.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "common/named_file.hpp"
#include "common/store_log.hpp"
#include "paths/store_paths_platform.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

constexpr std::string_view kBasePathError = "Failed to find base path";

bool ends_in_separator(const std::filesystem::path::string_type& text) {
  if (text.empty()) return false;
  const auto last = text.back();
  return last == '/' || last == std::filesystem::path::preferred_separator;
}

}  // namespace

std::filesystem::path join_file_name(const std::filesystem::path& base, std::string_view file_name) {
  auto text = base.native();
  if (!ends_in_separator(text)) text += std::filesystem::path::preferred_separator;
  text += std::filesystem::path(file_name).native();
  return std::filesystem::path(std::move(text));
}

std::expected<std::filesystem::path, TokenStoreError> base_path(PathCreation creation) {
  std::filesystem::path candidate;
  if (auto configured = kiln_base::read_env("KILN_AUTH_PATH"); configured && !configured->empty()) {
    // Taken literally: the text as UTF-8, in the platform's native form.
    candidate = std::filesystem::path(std::u8string(configured->begin(), configured->end()));
  } else if (auto fallback = kiln_base::project_config_dir()) {
    candidate = std::move(*fallback);
  } else {
    return std::unexpected(TokenStoreError::from_message(kBasePathError));
  }

  if (creation == PathCreation::kLookUp) return candidate;
  if (auto made = create_private_directories(candidate); !made) {
    return std::unexpected(
        log_and_wrap(kLevelFailure, naming_file(candidate, std::move(made.error())), kBasePathError)
            .with_code(StoreErrorCode::kIo));
  }
  return candidate;
}

std::expected<std::filesystem::path, TokenStoreError> token_map_path(PathCreation creation) {
  auto base = base_path(creation);
  if (!base) return pass_up(base);
  return join_file_name(*base, kTokenMapFileName);
}

std::expected<std::filesystem::path, TokenStoreError> fallback_key_path(std::string_view key_name,
                                                                        PathCreation creation) {
  auto base = base_path(creation);
  if (!base) return pass_up(base);
  std::string file_name = "sec-";
  file_name += key_name;
  return join_file_name(*base, file_name);
}

}  // namespace kiln_credential
