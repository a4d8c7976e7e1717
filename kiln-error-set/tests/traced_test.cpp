// Traced errors: the trace bound, display texts and structured renderings.

#include "kiln_error_set/traced.hpp"

#include <cerrno>
#include <source_location>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiln_error_set/io_error.hpp"

namespace kiln_error_set {
namespace {

Location numbered(std::uint32_t line) { return Location{"f.cpp", line, 1, nullptr}; }

std::string quote_text(std::string_view text) {
  std::string out;
  write_quoted(out, text);
  return out;
}

std::string rendered_location(const std::source_location& where, std::string_view context) {
  return fmt::format("Location {{ file: {}, line: {}, column: {}, context: {} }}",
                     quote_text(where.file_name()), where.line(), where.column(), context);
}

TEST(TraceTest, KeepsTheSixteenNewestAndFlagsOverflow) {
  Trace full;
  for (std::uint32_t line = 1; line <= 16; ++line) full.push(numbered(line));
  ASSERT_EQ(full.locations().size(), 16u);
  EXPECT_FALSE(full.overflow());
  EXPECT_EQ(full.locations().front().line, 1u);

  Trace over;
  for (std::uint32_t line = 1; line <= 17; ++line) over.push(numbered(line));
  ASSERT_EQ(over.locations().size(), 16u);
  EXPECT_TRUE(over.overflow());
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(over.locations()[i].line, i + 2);

  over.push(numbered(18));
  EXPECT_TRUE(over.overflow());
  EXPECT_EQ(over.locations().back().line, 18u);
}

TEST(TraceTest, NewTraceIsEmpty) {
  Trace trace;
  EXPECT_TRUE(trace.locations().empty());
  std::string out;
  trace.write_debug(out);
  EXPECT_EQ(out, "Trace { locations: [], overflow: false }");
}

TEST(TracedTest, FromMessageDisplaysTheMessageAndRendersNoContext) {
  const auto where = std::source_location::current();
  const auto error = Traced<Internal>::from_message("Failed to find base path", where);

  EXPECT_EQ(error.display(), "Failed to find base path");
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.source()->display(), "Failed to find base path");
  EXPECT_EQ(error.debug(),
            "Traced { inner: Internal { source: StringError(\"Failed to find base path\") }, "
            "trace: Trace { locations: [" +
                rendered_location(where, "None") + "], overflow: false } }");
}

TEST(TracedTest, WrapRecordsTheCallersPlace) {
  const auto error = Traced<Internal>::wrap(StringError("x"), "ctx");
  const auto line = std::source_location::current().line() - 1;
  ASSERT_EQ(error.trace.locations().size(), 1u);
  EXPECT_EQ(error.trace.locations()[0].line, line);
  EXPECT_STREQ(error.trace.locations()[0].file, std::source_location::current().file_name());
}

TEST(TracedTest, WrapOverAnOsErrorDisplaysContextAndSystemText) {
  const auto where = std::source_location::current();
  const auto error = Traced<Internal>::wrap(IoError::from_os(ENOENT), "Failed to lock store file", where);

  EXPECT_EQ(error.display(), "Failed to lock store file: " + os_error_message(ENOENT));
  EXPECT_EQ(error.debug(),
            fmt::format("Traced {{ inner: Internal {{ source: Os {{ code: {}, message: {} }} }}, "
                        "trace: Trace {{ locations: [{}], overflow: false }} }}",
                        ENOENT, quote_text(os_error_message(ENOENT)),
                        rendered_location(where, "Some(\"Failed to lock store file\")")));
}

TEST(TracedTest, DisplayUsesOnlyTheNewestContext) {
  auto error = Traced<Internal>::wrap(StringError("inner text"), "older");
  error.trace.push(numbered(7));
  EXPECT_EQ(error.display(), "older: inner text");
  error.trace.push(Location{"g.cpp", 9, 3, std::make_shared<const std::string>("newer")});
  error.trace.push(numbered(10));
  EXPECT_EQ(error.display(), "newer: inner text");
  EXPECT_NE(error.debug().find("context: Some(\"older\")"), std::string::npos);
}

TEST(TracedTest, ChainDisplaysAllContextsAndRendersTheInnerErrorWhole) {
  const auto innermost = Traced<Internal>::from_message("Failed to find base path");
  const std::string inner_rendering = innermost.debug();
  const auto outer = Traced<Internal>::wrap(innermost, "Failed to make fallback path");

  EXPECT_EQ(outer.display(), "Failed to make fallback path: Failed to find base path");
  const std::string rendering = outer.debug();
  EXPECT_TRUE(rendering.starts_with("Traced { inner: Internal { source: " + inner_rendering + " }, trace: "))
      << rendering;
  EXPECT_EQ(outer.source()->source()->display(), "Failed to find base path");
}

TEST(TracedTest, IoErrorOfKindOther) {
  const auto error = IoError::other("Acquiring file lock on path with no file");
  EXPECT_EQ(error.display(), "Acquiring file lock on path with no file");
  EXPECT_EQ(error.debug(), "Custom { kind: Other, error: \"Acquiring file lock on path with no file\" }");
  EXPECT_FALSE(error.os_code().has_value());
  EXPECT_FALSE(error.is_not_found());
  EXPECT_TRUE(IoError::from_os(ENOENT).is_not_found());
}

TEST(QuotingTest, EscapesBackslashQuoteAndControlCharacters) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {R"(C:\Users\u)", R"("C:\\Users\\u")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string_view("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"caf\xc3\xa9 'single'", "\"caf\xc3\xa9 'single'\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(quote_text(row.text), row.expected);
  }
}

}  // namespace
}  // namespace kiln_error_set
