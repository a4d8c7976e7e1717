#pragma once
// The per-user folders of the kiln project (qualifier "com", organisation
// "Brightmoor", application "kiln").
//
// On Linux the local data folder is `$XDG_DATA_HOME` when it holds an
// absolute path, otherwise `$HOME/.local/share`; on Windows it is the known
// folder FOLDERID_LocalAppData, and the roaming folder FOLDERID_RoamingAppData
// must resolve as well. project_dirs_posix.cpp and project_dirs_win.cpp
// implement the lookup.

#include <filesystem>
#include <optional>

namespace kiln_base {

// The project's configuration folder in the local (non-roaming) tree: the
// local data folder followed by Brightmoor, kiln and config. Nothing when the
// platform cannot tell where the user's folders are. Blocking only on the
// platform's folder lookup; the folder is not created.
[[nodiscard]] std::optional<std::filesystem::path> project_config_dir();

}  // namespace kiln_base
