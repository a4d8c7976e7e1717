// Windows half of project_dirs.hpp: the known folders of the calling user.
// The local application data folder holds the project's folders; the roaming
// one is asked for as well, and a profile where either cannot be resolved
// has no project folders at all.

#include "kiln_base/project_dirs.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace kiln_base {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR text = nullptr;
  // Flags 0 and no token: the calling user's folder, as it is configured.
  const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &text);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(result) && text != nullptr) folder = std::filesystem::path(std::wstring(text));
  // The buffer is the caller's to free on failure as well.
  ::CoTaskMemFree(text);
  return folder;
}

}  // namespace

std::optional<std::filesystem::path> project_config_dir() {
  auto local = known_folder(FOLDERID_LocalAppData);
  const auto roaming = known_folder(FOLDERID_RoamingAppData);
  if (!local || !roaming) return std::nullopt;
  return *local / L"Brightmoor" / L"kiln" / L"config";
}

}  // namespace kiln_base
