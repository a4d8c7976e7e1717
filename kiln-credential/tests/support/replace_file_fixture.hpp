#pragma once
// The fixture of the replace tests: a fresh directory with one target path
// in it, and the names the directory holds.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_testing/fixtures.hpp"

namespace kiln_credential::testing {

class ReplaceFileTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::vector<std::string> directory_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  kiln_testing::TempDir dir_;
  std::filesystem::path target_ = dir_ / "target";
  const std::string old_content_ = "old content that is longer than the new one\n";
};

}  // namespace kiln_credential::testing
