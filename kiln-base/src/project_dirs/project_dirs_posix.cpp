// POSIX half of project_dirs.hpp, after the XDG base directory convention.

#include "kiln_base/project_dirs.hpp"

#include "kiln_base/environment.hpp"

namespace kiln_base {
namespace {

std::optional<std::filesystem::path> local_data_dir() {
  if (auto xdg = read_env("XDG_DATA_HOME")) {
    std::filesystem::path path(*xdg);
    // A relative value is invalid by the convention and is ignored.
    if (path.is_absolute()) return path;
  }
  auto home = read_env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / ".local" / "share";
}

}  // namespace

std::optional<std::filesystem::path> project_config_dir() {
  auto base = local_data_dir();
  if (!base) return std::nullopt;
  return *base / "Brightmoor" / "kiln" / "config";
}

}  // namespace kiln_base
