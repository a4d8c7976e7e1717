#pragma once
// An operating system's error under the path it concerns, so that every
// failure says which file or folder it was about.

#include <filesystem>
#include <source_location>
#include <string>
#include <utility>

#include "kiln_error_set/traced.hpp"

namespace kiln_credential {

// `error` under the path between double quotes as its context:
// `"/x/tokens.toml": Permission denied`. The path is given as it is; the
// structured rendering escapes it.
template <typename Source>
[[nodiscard]] kiln_error_set::Traced<kiln_error_set::Internal> naming_file(
    const std::filesystem::path& path, Source&& error,
    std::source_location where = std::source_location::current()) {
  const std::u8string text = path.u8string();
  std::string context = "\"";
  context.append(text.begin(), text.end());
  context += '"';
  return kiln_error_set::Traced<kiln_error_set::Internal>::wrap(std::forward<Source>(error), context, where);
}

}  // namespace kiln_credential
