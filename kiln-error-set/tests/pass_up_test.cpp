// pass_up: the error reaches the caller unchanged and is moved, not copied.

#include "kiln_error_set/pass_up.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace {

using kiln_error_set::pass_up;

std::expected<int, std::string> fails(std::string why) { return std::unexpected(std::move(why)); }

std::expected<std::string, std::string> relay(std::string why) {
  auto result = fails(std::move(why));
  if (!result) return pass_up(result);
  return std::string("unreachable");
}

TEST(PassUpTest, HandsTheSameErrorToACallerOfAnotherValueType) {
  const auto relayed = relay("the disk is full");
  ASSERT_FALSE(relayed.has_value());
  EXPECT_EQ(relayed.error(), "the disk is full");
}

TEST(PassUpTest, MovesAMoveOnlyErrorOut) {
  std::expected<void, std::unique_ptr<int>> failed = std::unexpected(std::make_unique<int>(7));
  const int* before = failed.error().get();
  std::expected<int, std::unique_ptr<int>> passed = pass_up(failed);
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error().get(), before);
  EXPECT_EQ(*passed.error(), 7);
  EXPECT_EQ(failed.error(), nullptr);
}

}  // namespace
