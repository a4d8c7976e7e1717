// The store's error type: display, structured rendering and source.

#include "kiln_credential/store_error.hpp"

#include <gtest/gtest.h>

#include "kiln_credential/store_paths.hpp"
#include "kiln_error_set/io_error.hpp"
#include "kiln_testing/fixtures.hpp"
#include "kiln_testing/os_codes.hpp"

namespace kiln_credential {
namespace {

using kiln_error_set::Trace;
using kiln_error_set::Traced;

// Checks the three views of a TokenStoreError: display() for people, debug() as nested structured
// text, and source() as a chain to walk. The first two tests build an error directly, one for a
// missing token and one from a plain message. The last lets fallback_key_path fail on a real file
// and wraps the result, so that every layer can be compared with the layer it encloses.
TEST(TokenStoreErrorTest, TokenNotFoundDisplaysFixedTextWhateverItsTrace) {
  Trace trace;
  // The context "ctx" is there to be ignored: it belongs to the trace and must not leak into the
  // fixed display text.
  trace.push(kiln_error_set::Location{"f.cpp", 1, 2, std::make_shared<const std::string>("ctx")});
  const TokenStoreError error(Traced<TokenNotFound>(TokenNotFound{}, std::move(trace)));
  EXPECT_EQ(error.display(), "No token stored");
  EXPECT_EQ(error.source(), nullptr);
  EXPECT_TRUE(error.debug().starts_with("TokenNotFound(Traced { inner: TokenNotFound, trace: "));
  EXPECT_TRUE(error.is_not_found());
}

TEST(TokenStoreErrorTest, FromMessageDisplaysTheMessageWithTheMessageAsSource) {
  const auto error = TokenStoreError::from_message("Failed to store token map");
  EXPECT_EQ(error.display(), "Failed to store token map");
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.source()->debug(), "StringError(\"Failed to store token map\")");
  const std::string rendering = error.debug();
  EXPECT_TRUE(rendering.starts_with("Internal(Traced { inner: Internal { source: StringError("));
  // Only the two ends are compared, because the trace between them records a source location that
  // shifts whenever the code is edited.
  EXPECT_TRUE(rendering.ends_with(" }], overflow: false } })")) << rendering;
}

// A real chain: a location failure that a caller wraps with its own context.
TEST(TokenStoreErrorTest, WrappedLocationFailureDisplaysAndRendersTheWholeChain) {
  kiln_testing::TempDir store;
  const auto file = store.path() / "occupied";
  kiln_testing::write_file(file, "x");
  // The store path names a regular file, so creating a directory there fails with a genuine system
  // error.
  kiln_testing::ScopedEnv env("KILN_AUTH_PATH", file.string());

  auto path = fallback_key_path("kiln_encryption_key", PathCreation::kCreate);
  ASSERT_FALSE(path.has_value());
  // The rendering has to be taken before the next line moves the error into `outer`.
  const std::string inner_rendering = path.error().debug();
  const auto outer = TokenStoreError::wrap(std::move(path.error()), "Failed to make fallback path");
  // The code and its text come from the platform, so the same expectations hold on systems that
  // number and word this failure differently.
  constexpr std::int32_t kAlreadyExists = kiln_testing::os_codes::kAlreadyExists;
  const std::string system_text = kiln_error_set::os_error_message(kAlreadyExists);

  const std::string named = "\"" + file.string() + "\": " + system_text;
  EXPECT_EQ(outer.display(), "Failed to make fallback path: Failed to find base path: " + named);
  const std::string rendering = outer.debug();
  EXPECT_TRUE(rendering.starts_with("Internal(Traced { inner: Internal { source: " + inner_rendering +
                                    " }, trace: Trace { locations: [Location { file: \""))
      << rendering;
  EXPECT_TRUE(rendering.ends_with("context: Some(\"Failed to make fallback path\") }], overflow: false } })"))
      << rendering;
  EXPECT_NE(inner_rendering.find("source: Os { code: " + std::to_string(kAlreadyExists) + ", message: \"" +
                                 system_text + "\" }"),
            std::string::npos)
      << inner_rendering;
  // The source chain leads to the operating-system error, under the path.
  ASSERT_NE(outer.source(), nullptr);
  ASSERT_NE(outer.source()->source(), nullptr);
  // One step down is the inner store error, two steps down the I/O error that adds the quoted
  // path, and three steps down the bare system error, whose text has no path.
  EXPECT_EQ(outer.source()->source()->display(), named);
  ASSERT_NE(outer.source()->source()->source(), nullptr);
  EXPECT_EQ(outer.source()->source()->source()->display(), system_text);
  // Neither wrap sets a code; kIo stems from the I/O error at the bottom and passes through both.
  EXPECT_EQ(outer.code(), StoreErrorCode::kIo);
}

}  // namespace
}  // namespace kiln_credential
