// The store's base directory and the names of its files.

#include "kiln_credential/store_paths.hpp"

#include <type_traits>

#include "kiln_base/environment.hpp"
#include "kiln_base/project_dirs.hpp"
#include "kiln_error_set/pass_up.hpp"
#include "common/named_file.hpp"
#include "common/store_log.hpp"
#include "paths/native_text.hpp"
#include "paths/store_paths_platform.hpp"

namespace kiln_credential {

using kiln_error_set::pass_up;

namespace {

constexpr std::string_view kBasePathError = "Failed to find base path";

// Appends UTF-8 text to `text` in the platform's native form: the bytes as
// they are where paths are narrow, converted where they are wide. (A
// template, so that only the platform's own branch is compiled.)
template <typename Text>
void append_utf8(Text& text, std::string_view utf8) {
  if constexpr (std::is_same_v<typename Text::value_type, char>) {
    text += utf8;
  } else {
    text += std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).native();
  }
}

void append_file_name(NativeText& text, std::string_view file_name) {
  end_in_separator(text);
  append_utf8(text, file_name);
}

// The store's folder as text (native_text.hpp says why), made when
// `creation` asks for it.
std::expected<NativeText, TokenStoreError> base_text(PathCreation creation) {
  NativeText text;
  if (auto configured = kiln_base::read_env("KILN_AUTH_PATH"); configured && !configured->empty()) {
    // Taken literally: the text as UTF-8, in the platform's native form.
    append_utf8(text, *configured);
  } else if (auto fallback = kiln_base::project_config_dir()) {
    text = fallback->native();
  } else {
    return std::unexpected(TokenStoreError::from_message(kBasePathError));
  }

  if (creation == PathCreation::kLookUp) return text;
  const std::filesystem::path candidate(text);
  if (auto made = create_private_directories(candidate); !made) {
    return std::unexpected(
        log_and_wrap(kLevelFailure, naming_file(candidate, std::move(made.error())), kBasePathError)
            .with_code(StoreErrorCode::kIo));
  }
  return text;
}

// The path of the store's file named `prefix` followed by `name`.
std::expected<std::filesystem::path, TokenStoreError> store_file_path(PathCreation creation,
                                                                      std::string_view prefix,
                                                                      std::string_view name) {
  auto text = base_text(creation);
  if (!text) return pass_up(text);
  append_file_name(*text, prefix);
  append_utf8(*text, name);
  return std::filesystem::path(std::move(*text));
}

}  // namespace

std::filesystem::path join_file_name(const std::filesystem::path& base, std::string_view file_name) {
  NativeText text = base.native();
  append_file_name(text, file_name);
  return std::filesystem::path(std::move(text));
}

std::expected<std::filesystem::path, TokenStoreError> base_path(PathCreation creation) {
  auto text = base_text(creation);
  if (!text) return pass_up(text);
  return std::filesystem::path(std::move(*text));
}

std::expected<std::filesystem::path, TokenStoreError> token_map_path(PathCreation creation) {
  return store_file_path(creation, "", kTokenMapFileName);
}

std::expected<std::filesystem::path, TokenStoreError> fallback_key_path(std::string_view key_name,
                                                                        PathCreation creation) {
  return store_file_path(creation, "sec-", key_name);
}

}  // namespace kiln_credential
