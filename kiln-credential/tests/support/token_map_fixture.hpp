#pragma once
// What the token map tests share: the sample file and its records, and a
// fixture whose store lives in a fresh directory.

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_credential/token_map.hpp"
#include "kiln_testing/fixtures.hpp"

namespace kiln_credential::testing {

using kiln_testing::ScopedEnv;
using kiln_testing::TempDir;

constexpr std::string_view kSample = R"([[remotes]]
remote = "R1"

[[remotes.token]]
user_id = "U1"
token = "T1"
acceptable_root_domains = [
    "D1",
    "D2",
]
refresh_token = "F1"

[[remotes]]
remote = "R2"
token = []
)";

constexpr std::string_view kEmptyMap = "remotes = []\n";

inline TokenMap sample_map() {
  return TokenMap{{
      RemoteIdentity{"R1", {IdentityToken{"U1", "T1", {"D1", "D2"}, "F1"}}},
      RemoteIdentity{"R2", {}},
  }};
}

class TokenMapFileTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::filesystem::path file() const { return base_ / "tokens.toml"; }

  // Names in the base directory, to see that no temporary file stays.
  [[nodiscard]] std::vector<std::string> directory_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(base_)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  TempDir dir_;
  std::filesystem::path base_ = dir_.path() / "store";
  ScopedEnv auth_path_{"KILN_AUTH_PATH", base_.string()};
};

}  // namespace kiln_credential::testing
