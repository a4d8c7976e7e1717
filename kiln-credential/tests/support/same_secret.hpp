#pragma once
// Comparing a secret read from a secure store with the one expected, without
// ever printing either: a failure says only what differs in kind or size.

#include <cstdint>
#include <expected>
#include <vector>

#include <gtest/gtest.h>

#include "kiln_credential/secure_store.hpp"

namespace kiln_credential::testing {

inline ::testing::AssertionResult same_secret(
    const std::expected<std::vector<std::uint8_t>, SecureStoreError>& read,
    const std::vector<std::uint8_t>& expected) {
  if (!read) return ::testing::AssertionFailure() << "read failed: " << read.error().display();
  if (read->size() != expected.size()) {
    return ::testing::AssertionFailure() << "read " << read->size() << " bytes, expected " << expected.size();
  }
  if (*read != expected) return ::testing::AssertionFailure() << "the bytes differ";
  return ::testing::AssertionSuccess();
}

}  // namespace kiln_credential::testing
