#pragma once
// Where the store's files live.
//
// Every file of the store lies in one per-user base directory: the value of
// `KILN_AUTH_PATH` when it is set, valid Unicode and not empty (taken
// literally; a relative path stays relative to the current directory),
// otherwise the project's configuration folder (see kiln_base/project_dirs.hpp:
// on Linux `$XDG_DATA_HOME` or `~/.local/share`, on Windows the local
// application data folder, followed by Brightmoor/kiln/config). Nothing is
// cached: every call reads the environment again.
//
// A file name is joined to the base directory with one separator ("/" on
// POSIX, "\" on Windows), and with none when the base already ends in one.
//
// With `PathCreation::kCreate` the base directory and its missing parents are
// made (mode 0700 on POSIX; existing directories are left as they are);
// `kLookUp` only finds the path. All three calls block on the file system.

#include <expected>
#include <filesystem>
#include <string_view>

#include "kiln_credential/store_error.hpp"

namespace kiln_credential {

inline constexpr std::string_view kTokenMapFileName = "tokens.toml";

// Whether asking for a store path also makes the base directory.
enum class PathCreation { kLookUp, kCreate };

// The base directory. Fails with "Failed to find base path" (no context) when
// there is no default and `KILN_AUTH_PATH` is unusable, or, with `kCreate`,
// when creation fails, with the context "Failed to find base path" over
// the operating-system error (logged at level 4).
[[nodiscard]] std::expected<std::filesystem::path, TokenStoreError> base_path(PathCreation creation);

// `base_path(creation)` joined with "tokens.toml"; its error unchanged.
[[nodiscard]] std::expected<std::filesystem::path, TokenStoreError> token_map_path(PathCreation creation);

// `base_path(creation)` joined with "sec-" followed by `key_name`; its error
// unchanged.
[[nodiscard]] std::expected<std::filesystem::path, TokenStoreError> fallback_key_path(
    std::string_view key_name, PathCreation creation);

// `base` joined with `file_name` by the rule above.
[[nodiscard]] std::filesystem::path join_file_name(const std::filesystem::path& base,
                                                   std::string_view file_name);

}  // namespace kiln_credential
