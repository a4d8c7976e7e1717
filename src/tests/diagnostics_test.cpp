// KILN_LOG: which values switch the store's records on, and their line form.

#include "diagnostics.hpp"

#include <gtest/gtest.h>

namespace credprime {
namespace {

TEST(DiagnosticsTest, OnlyAPlainDecimalLevelSwitchesRecordsOn) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> level;
  };
  const Case cases[] = {
      {"0", 0u},
      {"2", 2u},
      {"4", 4u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"", std::nullopt},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {" 2", std::nullopt},
      {"2 ", std::nullopt},
      {"+2", std::nullopt},
      {"debug", std::nullopt},
      {"2x", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_log_level(row.text), row.level);
  }
}

TEST(DiagnosticsTest, RecordStaysOnOneLine) {
  EXPECT_EQ(format_log_line(4, "kiln_credential::token_store", "Failed to lock store file: x"),
            "[4] kiln_credential::token_store: Failed to lock store file: x\n");
  // Control characters, line breaks and tabs included, are escaped; UTF-8 is not.
  EXPECT_EQ(format_log_line(2, "t", "a\nb\rc\td\x1b[2Je\x7f caf\xc3\xa9"),
            "[2] t: a\\x0Ab\\x0Dc\\x09d\\x1B[2Je\\x7F caf\xc3\xa9\n");
}

}  // namespace
}  // namespace credprime
