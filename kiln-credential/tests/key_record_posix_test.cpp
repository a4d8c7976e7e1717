// The fallback key file on POSIX: only its owner may read or write it.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kiln_testing/fixtures.hpp"
#include "support/key_phase_fixture.hpp"

namespace kiln_credential {
namespace {

using kiln_testing::ScopedEnv;
using KeyPhasePosixTest = testing::KeyPhaseTest;

TEST_F(KeyPhasePosixTest, TheFallbackKeyFileIsOnlyItsOwners) {
  ScopedEnv fallback("KILN_AUTH_STORE", "fallback");
  EXPECT_EQ(reserve().counter, 1u);
  struct stat info {};
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kiln_credential
