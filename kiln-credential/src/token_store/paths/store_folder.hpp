#pragma once
// Whether the store's folder is one only its owner can change. Whoever may
// write the folder can move tokens.toml away and put their own in its place,
// or plant links where the store's files belong; a seed into such a folder
// would file its token, remote and identity into a map someone else chose.
// store_folder_posix.cpp and store_folder_win.cpp implement it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kiln_credential/store_error.hpp"

namespace kiln_credential {

// Whether the store's folder is there, for the calls that read, list or
// remove and so never make it: true for a folder, false when nothing is
// there. Fails, naming the paths, when something that is not a folder
// stands where the folder or one of the folders above it belongs (no store
// can ever be made there: that is not "no store yet"), or when it cannot be
// examined. Blocks on the file system.
[[nodiscard]] std::expected<bool, TokenStoreError> find_store_folder(const std::filesystem::path& folder);

// Refuses `folder` (logged at level 4, with a message that names it and
// says how to mend it) when someone other than its owner and root may
// create, rename or remove entries in it:
// - POSIX: the folder is writable by others, or by its group, unless that
//   group is its owner's own (the owner's primary group, listing no other
//   member), the way OpenSSH judges the folders above a key. Access control
//   lists are not read.
// - Windows: not checked; a store lives in the user's profile, whose access
//   list is the system's.
// A folder that cannot be examined passes: the steps that follow meet the
// same failure and report it. Blocks on the file system.
[[nodiscard]] std::expected<void, TokenStoreError> check_store_folder(const std::filesystem::path& folder);

// What is wrong with the permissions of the store's file at `path`, as a
// sentence that names it and says how to mend it; nothing when all is well
// or it is not there. POSIX: a file others or its group may write. Windows:
// not checked. Logs nothing; blocks on the file system.
[[nodiscard]] std::optional<std::string> store_file_problem(const std::filesystem::path& path);

}  // namespace kiln_credential
